// Routes of /api/local/stock-files: thin handlers over project_files.h.
#include "server/route_groups.h"
#include "workspace/project_files.h"
#include "workspace/request_fields.h"
#include "workspace/stock_dir.h"

namespace kovra::workspace {

namespace {
// The delete route at the end is registered on this bare prefix, not on a tail.
constexpr const char* kPrefix = "/api/local/stock-files";
std::string route(const char* tail) { return std::string(kPrefix) + tail; }
}  // namespace

void register_stock_files_routes(http::Router& r) {
  // Absent or non-string body fields reach the project_files functions as empty strings, and those
  // functions judge them.
  r.post(route("/ensure-skeleton"), [](const http::Request& req) {
    Json b = body_object(req);
    return respond(ensure_skeleton(text_field(b, "stock_code"), text_field(b, "stock_name")));
  });
  r.post(route("/ensure-sector-skeleton"), [](const http::Request& req) {
    return respond(ensure_sector_skeleton(text_field(body_object(req), "sector_name")));
  });
  // Only computes the folder key and creates nothing, echoing the raw name back. For example, "a
  // b" is trimmed, its run of spaces becomes one "_", and the answer is "sector_a_b". A name made
  // only of spaces, dots, "_" or "-" answers 400.
  r.get(route("/sector-key"), [](const http::Request& req) {
    std::string name = query_text(req, "sector_name");
    auto key = sector_folder_key(name);
    if (!key) return http::fail(400, "sector_name 不合法 (净化后为空)");
    return http::ok({{"folder_key", *key}, {"sector_name", name}});
  });
  r.get(route("/list"), [](const http::Request& req) { return respond(list_files(query_text(req, "stock_code"))); });
  r.get(route("/read"), [](const http::Request& req) {
    return respond(read_project_file(query_text(req, "stock_code"), query_text(req, "name")));
  });
  r.post(route("/write"), [](const http::Request& req) {
    Json b = body_object(req);
    // content is passed as whatever JSON value was sent, even a non-string. When the field is
    // absent it is a null Json value, left for write_project_file to judge.
    Json content = b.contains("content") ? b["content"] : Json();
    // overwrite and take_snapshot default to true when absent or null, and any other value counts
    // by its truthiness.
    return respond(write_project_file(text_field(b, "stock_code"), text_field(b, "name"), content,
                                      flag_field(b, "overwrite", true), text_field(b, "stock_name"),
                                      flag_field(b, "take_snapshot", true)));
  });
  r.post(route("/undo-write"), [](const http::Request& req) {
    Json b = body_object(req);
    return respond(undo_write(text_field(b, "stock_code"), text_field(b, "name"), text_field(b, "backup_id")));
  });
  r.post(route("/checkpoint/take"), [](const http::Request& req) {
    Json b = body_object(req);
    return respond(take_checkpoint(text_field(b, "stock_code"), text_field(b, "stock_name")));
  });
  r.post(route("/checkpoint/restore"), [](const http::Request& req) {
    Json b = body_object(req);
    return respond(restore_checkpoint(text_field(b, "stock_code"), text_field(b, "checkpoint_id")));
  });
  r.post(route("/upload"), [](const http::Request& req) {
    // Fields come from the multipart form. If several parts are named "file", the last one wins.
    auto field = req.form_fields.find("stock_code");
    std::string key = field == req.form_fields.end() ? "" : field->second;
    const http::UploadedFile* file = nullptr;
    for (const auto& f : req.files)
      if (f.field == "file") file = &f;
    // The key is checked before the file part, so a request lacking both answers with the
    // stock_code error.
    if (!is_valid_stock_key(key)) return http::fail(400, "stock_code 不合法");
    if (!file) return http::fail(400, "缺少 file 字段");
    return respond(upload_file(key, file->filename, file->content));
  });
  // DELETE on the bare prefix, with stock_code and name taken from the query string.
  r.del(kPrefix, [](const http::Request& req) {
    return respond(delete_project_file(query_text(req, "stock_code"), query_text(req, "name")));
  });
  r.post(route("/rename"), [](const http::Request& req) {
    Json b = body_object(req);
    return respond(
        rename_project_file(text_field(b, "stock_code"), text_field(b, "old_name"), text_field(b, "new_name")));
  });
  // stock_name is passed along with the code.
  r.post(route("/open-folder"), [](const http::Request& req) {
    Json b = body_object(req);
    return respond(open_project_folder(text_field(b, "stock_code"), text_field(b, "stock_name")));
  });
}

}  // namespace kovra::workspace
