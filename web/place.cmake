# Builds the UI when its packages are installed, then copies web/dist to DEST/dist.
# Arguments: SRC (the web folder), DEST (the web folder beside the executable), NODE, STAMP.
set(built FALSE)
if(NODE AND EXISTS "${SRC}/node_modules/esbuild/package.json")
  execute_process(COMMAND "${NODE}" build.mjs WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Web UI: the build failed (see above)")
  endif()
  set(built TRUE)
else()
  message(WARNING "Web UI: Node or the UI's npm packages are missing, so web/dist is not rebuilt "
                  "(run scripts/setup, which installs them with npm ci)")
endif()

set(marker "${DEST}/dist/.placed-by-build")
if(EXISTS "${SRC}/dist/index.html")
  if(EXISTS "${DEST}/dist" AND NOT EXISTS "${marker}")
    message(STATUS "Web UI: ${DEST}/dist holds an installed bundle; it is kept")
  else()
    file(REMOVE_RECURSE "${DEST}/dist")
    file(COPY "${SRC}/dist" DESTINATION "${DEST}")
    file(WRITE "${marker}" "")
  endif()
endif()

# Only a real build marks the step done; otherwise it runs again next time.
if(built)
  file(WRITE "${STAMP}" "")
endif()
