// Plain request and response records between the HTTP library and the handlers. Handlers take
// a Request and return a Response (or a streamed body); they never see the HTTP library.
// A Request is owned by the connection's thread; a streamed body runs on that same thread.
#pragma once

#include "core/json.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; empty when absent.
std::string find_header(const HeaderList& headers, std::string_view name);
bool has_header(const HeaderList& headers, std::string_view name);

struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method;
  std::string path;         // percent-decoded path, no query
  std::string raw_query;    // the query string exactly as received, without "?"
  std::string body;
  std::string remote_addr;
  HeaderList headers;
  std::map<std::string, std::string> path_params;         // filled by the router
  std::multimap<std::string, std::string> query_params;   // decoded
  std::vector<UploadedFile> files;                        // multipart form parts
  std::map<std::string, std::string> form_fields;         // multipart parts without a file name

  std::string header(std::string_view name) const { return find_header(headers, name); }
  const std::string& param(const std::string& name) const;  // path parameter or ""
  std::optional<std::string> query(const std::string& name) const;
  // The body parsed as JSON; nullopt when empty or not JSON.
  std::optional<Json> json() const;
};

// Writes a streamed body chunk by chunk. write() returns false once the client has gone.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view data) = 0;
  virtual bool client_connected() const = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  HeaderList headers;
  // When set, the body is produced by this function (chunked transfer) and `body` is ignored.
  std::function<void(StreamSink&)> stream;

  void set_header(std::string name, std::string value);
};

using Handler = std::function<Response(const Request&)>;

Response json_response(const Json& body, int status = 200);
Response text_response(std::string body, std::string content_type, int status = 200);

}  // namespace kovra::http
