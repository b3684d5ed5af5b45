// Multipart form bodies: forwarded to the cloud byte for byte, and still split into parts for the
// local upload route.
#include "core/encoding.h"
#include "core/files.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

const std::string kBoundary = "----kovraForm42";
const std::string kType = "multipart/form-data; boundary=" + kBoundary;

// Parts are {disposition parameters, content}; a part with a file name gets a content type.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body = "preamble a client may send\r\n";
  for (const auto& [params, content] : parts) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; " + params + "\r\n";
    if (params.find("filename") != std::string::npos) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Bytes that trip a careless parser: NUL, invalid UTF-8, CRLFs, a near-boundary line.
const std::string kAwkward = std::string("\x00\xff\xfe\r\n\r\n--", 9) + kBoundary.substr(0, 8) + "\r\n-- tail";

class MultipartTest : public ServerOnStub<MultipartTest> {};

TEST_F(MultipartTest, ForwardedFormBodyReachesTheCloudByteForByte) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += static_cast<char>(i * 7 % 256);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/api/cloud/strategies/upload",
       form({{"name=\"meta\"", "{\"k\":1}"}, {"name=\"file\"; filename=\"s.py\"", kAwkward}})},
      {"PUT", "/api/trade/attachments/7", form({{"name=\"file\"; filename=\"big.bin\"", big}})},
      {"POST", "/api/payment/receipts", form({{"name=\"only\"", ""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    stub_->reset();
    auto res = server_->send(c.method, c.path, c.body, "tok", {{"Content-Type", kType}});
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    Json seen;
    for (const auto& r : stub_->requests())
      if (r["path"] == c.path) seen = r;
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["headers"].value("Content-Type", ""), kType);
    const auto bytes = encoding::base64_decode(seen["body_base64"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.body.size());
    EXPECT_TRUE(*bytes == c.body);  // not EXPECT_EQ: a 3 MB diff is no help
  }
}

TEST_F(MultipartTest, LocalUploadStillSplitsTheParts) {
  // the file part first, the field after it, and a quoted file name with a space
  auto res = server_->send("POST", "/api/local/stock-files/upload",
                           form({{"name=\"file\"; filename=\"q3 notes.bin\"", kAwkward},
                                 {"name=\"ignored\"", "x"},
                                 {"name=\"stock_code\"", "00700.HK"}}),
                           token_for("u1"), {{"Content-Type", kType}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json r = res.json();
  ASSERT_EQ(r["code"], 200) << res.body;
  const std::string rel = r["data"]["rel_path"];
  EXPECT_EQ(rel, "uploads/q3 notes.bin");
  // the stored file holds the part's exact bytes
  fs::path stored;
  for (const auto& e : fs::recursive_directory_iterator(server_->data_root() / "users/u1/live/projects/stocks"))
    if (e.path().filename() == "q3 notes.bin") stored = e.path();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(read_file(stored).value_or("<missing>"), kAwkward);
}

TEST_F(MultipartTest, MalformedFormIsRefused) {
  const std::string open_part = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc";
  struct Case {
    const char* what;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"no closing delimiter", kType, open_part},
      {"no boundary in the type", "multipart/form-data", form({{"name=\"a\"", "1"}})},
      {"boundary never appears", kType, "just bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = server_->send("POST", "/api/local/stock-files/upload", c.body, token_for("u1"),
                             {{"Content-Type", c.type}});
    EXPECT_EQ(res.status, 400);
  }
}

}  // namespace
}  // namespace kovra::test
