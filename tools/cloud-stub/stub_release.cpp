// Release manifest and download. The archive is generated on the fly from its offset (so a
// 50 MB release costs no memory) and its SHA-256 is real. Tests shape the release through
// POST /__stub/release: {version, size_bytes, release_notes, wrong_digest, omit_sha256,
// omit_url, size_hint}; GET /__stub/release shows the settings with the true digest.
#include "stub.h"

#include <openssl/evp.h>

#include <cstdint>
#include <map>

namespace stub {

namespace {

struct Release {
  std::string version = "1.9.0";
  uint64_t size = 1 << 20;
  std::string notes = "修复若干问题";
  bool wrong_digest = false;
  bool omit_sha256 = false;
  bool omit_url = false;
  Json size_hint;  // when set, the manifest's size_bytes instead of the true size
};

std::mutex release_mutex;  // guards release_config and digest_cache
Release release_config;
std::map<uint64_t, std::string> digest_cache;  // size -> hex digest

// Byte i of a generated archive: not a repeating pattern a short buffer could fake.
void fill(uint64_t offset, char* out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    uint64_t i = offset + k;
    out[k] = static_cast<char>((i * 2654435761u) >> 13 ^ (i >> 8));
  }
}

std::string digest_of(uint64_t size) {
  {
    std::lock_guard lock(release_mutex);
    if (auto it = digest_cache.find(size); it != digest_cache.end()) return it->second;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string block(1 << 16, '\0');
  for (uint64_t off = 0; off < size; off += block.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - off));
    fill(off, block.data(), n);
    EVP_DigestUpdate(ctx, block.data(), n);
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  std::lock_guard lock(release_mutex);
  digest_cache[size] = out;
  return out;
}

Release current() {
  std::lock_guard lock(release_mutex);
  return release_config;
}

std::string archive_name(const std::string& version) { return "kovra-trade-" + version + ".zip"; }

}  // namespace

void register_release(httplib::Server& server) {
  server.Post("/__stub/release", [](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return reply_json(res, {{"error", "expected an object"}}, 400);
    Release r;  // every call starts from the defaults, so tests do not leak into each other
    r.version = body.value("version", r.version);
    r.size = body.value("size_bytes", r.size);
    r.notes = body.value("release_notes", r.notes);
    r.wrong_digest = body.value("wrong_digest", false);
    r.omit_sha256 = body.value("omit_sha256", false);
    r.omit_url = body.value("omit_url", false);
    if (body.contains("size_hint")) r.size_hint = body["size_hint"];
    {
      std::lock_guard lock(release_mutex);
      release_config = r;
    }
    reply_json(res, {{"ok", true}, {"sha256", digest_of(r.size)}});
  });

  server.Get("/__stub/release", [](const httplib::Request&, httplib::Response& res) {
    Release r = current();
    reply_json(res, {{"version", r.version}, {"size_bytes", r.size}, {"sha256", digest_of(r.size)}});
  });

  // The manifest, no token needed. {"code":0,"msg":"ok","data":{...}}
  server.Get("/api/release/latest", [](const httplib::Request& req, httplib::Response& res) {
    Release r = current();
    Json data = {{"latest_version", r.version}};
    if (!r.omit_url)
      data["download_url"] = "http://" + req.get_header_value("Host") + "/download/" + archive_name(r.version);
    if (!r.omit_sha256)
      data["sha256"] = r.wrong_digest ? std::string(64, '0') : digest_of(r.size);
    data["size_bytes"] = r.size_hint.is_null() ? Json(r.size) : r.size_hint;
    data["release_notes"] = r.notes;
    if (req.has_param("flavor")) data["flavor"] = req.get_param_value("flavor");
    reply_json(res, {{"code", 0}, {"msg", "ok"}, {"data", data}});
  });

  // The archive itself (GET and HEAD), streamed in 64 KiB blocks.
  server.Get(R"(/download/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    Release r = current();
    if (req.matches[1] != archive_name(r.version)) return reply_json(res, {{"error", "no such release"}}, 404);
    const uint64_t size = r.size;
    res.set_content_provider(
        static_cast<size_t>(size), "application/zip",
        [size](size_t offset, size_t length, httplib::DataSink& sink) {
          char block[1 << 16];
          size_t n = std::min<size_t>({sizeof block, length, static_cast<size_t>(size - offset)});
          fill(offset, block, n);
          return sink.write(block, n);
        });
  });
}

}  // namespace stub
