/*
 * Plays a file-sharing site and its download host on two loopback servers, for tests and for the
 * share-service program. Share stores a file as an Entry with derived tokens and returns its share
 * address. From then on, Site answers the share page, the frame page and the form POST, and
 * Download answers the probe with a redirect and serves the file at its direct path. A client has
 * to take these steps in order, because each one carries the tokens the next one checks. Each
 * file's ShareScenario changes a single step. mutex_ guards the entries and the request log, and
 * namesMutex_ guards the host names used in every origin.
 */
#include "tests/share_service/share_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/ascii.h"
#include "platform/codepage/codepage.h"

namespace qm::test {
namespace {

// How long a stalling answer stays silent: longer than any test waits for it.
constexpr std::chrono::minutes kStall{5};

// Keeps the unreserved URL characters and sends every other byte, including each byte of a
// multi-byte UTF-8 name, through AppendPercentEncoded. For "a b.zip", only the space is encoded.
std::string PercentEncode(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      AppendPercentEncoded(out, c);
    }
  }
  return out;
}

// A deterministic token per share, so logs are readable and stable.
std::string Token(const char* prefix, int n, int salt) {
  // The alphabet leaves out I, O, l, 0 and 1, giving 57 symbols. Each of the 10 steps takes the
  // value modulo 57 and then advances a linear congruential step, so the same n and salt always
  // give the same token.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out = prefix;
  unsigned value = static_cast<unsigned>(n * 7919 + salt * 104729 + 12345);
  for (int i = 0; i < 10; ++i) {
    out.push_back(kAlphabet[value % (sizeof kAlphabet - 1)]);
    value = value * 1103515245u + 12345u;
  }
  return out;
}

// Splits on '&' and then at the first '='. A pair without '=' maps to "", empty pairs from "&&" or
// a trailing '&' are skipped, a repeated name keeps its last value, and nothing is
// percent-decoded. The loop runs while at <= size, so a body ending in '&' still ends the loop.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at <= body.size()) {
    const std::size_t amp = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    if (!pair.empty()) fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = amp + 1;
  }
  return fields;
}

// A strong ETag made from the bytes, so that another version has another.
std::string EtagOf(const std::string& bytes) {
  // Each byte is XORed into the running value, which is then multiplied by the prime. The result
  // is 16 hex digits in quotes, 18 characters, which fits the 32-byte buffer.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char etag[32];
  std::snprintf(etag, sizeof etag, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return etag;
}

// Kibibytes to one decimal place: 1536 bytes gives "1.5 K".
std::string Size(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f K", static_cast<double>(bytes) / 1024.0);
  return text;
}

}  // namespace

// All that one share needs to answer requests: the tokens made by Share, which Site and Download
// compare against request paths and form fields, and the per-file request counter used by the
// scenarios.
struct ShareService::Entry {
  ShareFile file;
  std::string id;          // share path without "/"
  std::string frameToken;  // the frame's query
  std::string fileId;
  std::string sign;        // t
  std::string key;         // k
  std::string ajaxToken;   // "url" of the answer
  std::string directPath;  // path and query of the direct address
  std::string etag;        // of the file's bytes
  std::string laterBytes;  // kReplaced: the new version
  std::string laterEtag;
  // Counts requests that reached the direct path, not counting kFileNotFound answers. Download
  // reads it before incrementing, so the first request sees 0.
  int fileRequests = 0;
};

ShareService::ShareService(int sitePort, int downloadPort) {
  // Both handlers capture this, which is why the destructor has to stop the servers first.
  site_ = std::make_unique<LoopbackServer>([this](const RecordedRequest& r) { return Site(r); }, sitePort);
  download_ = std::make_unique<LoopbackServer>([this](const RecordedRequest& r) { return Download(r); },
                                               downloadPort);
}

ShareService::~ShareService() {
  // Stop the servers before the entries their handlers read go away.
  site_.reset();
  download_.reset();
}

// Only changes the names used from now on. Find rebuilds each address from the current names, so
// an address handed out before this call no longer finds its share.
void ShareService::UseHostNames(const std::string& site, const std::string& download) {
  std::lock_guard lock(namesMutex_);
  siteName_ = site;
  downloadName_ = download;
}

std::string ShareService::SiteOrigin() const {
  std::lock_guard lock(namesMutex_);
  return "http://" + siteName_ + ":" + std::to_string(site_->Port()) + "/";
}

std::string ShareService::DownloadOrigin() const {
  std::lock_guard lock(namesMutex_);
  return "http://" + downloadName_ + ":" + std::to_string(download_->Port());
}

// n counts from 1, in the order of sharing, so the same files shared in the same order get the
// same addresses on every run. The first share's fileId, for example, is 90210037.
std::string ShareService::Share(const ShareFile& file) {
  std::lock_guard lock(mutex_);
  const int n = static_cast<int>(entries_.size()) + 1;
  auto entry = std::make_unique<Entry>();
  entry->file = file;
  entry->id = Token("i", n, 1);
  entry->frameToken = Token("", n, 2) + "_c";
  entry->fileId = std::to_string(90210000 + n * 37);
  entry->sign = Token("", n, 3) + Token("", n, 4);
  entry->key = Token("", n, 5);
  entry->ajaxToken = "?" + Token("B", n, 6) + "=" + Token("", n, 7);
  entry->directPath =
      "/dl/" + Token("", n, 8) + "/" + PercentEncode(file.name) + "?sig=" + Token("", n, 9) + "&e=1767225600";
  entry->etag = EtagOf(file.bytes);
  // Without given later bytes, the new version is every byte inverted. That keeps the size and
  // changes the ETag, so a client resuming from the second request on receives different content
  // under a different validator.
  if (file.scenario == ShareScenario::kReplaced) {
    entry->laterBytes = file.laterBytes;
    if (entry->laterBytes.empty()) {
      entry->laterBytes = file.bytes;
      for (char& c : entry->laterBytes) c = static_cast<char>(~c);
    }
    entry->laterEtag = EtagOf(entry->laterBytes);
  }
  // SiteOrigin already ends in "/", so the address is the origin followed directly by the id.
  const std::string address = SiteOrigin() + entry->id;
  entries_.push_back(std::move(entry));
  return address;
}

// Compares the whole address, host name and port included, so only the exact string that Share
// returned is found. Anything else gives nullptr, which the address helpers below turn into "".
const ShareService::Entry* ShareService::Find(const std::string& shareUrl) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (SiteOrigin() + e->id == shareUrl) return e.get();
  }
  return nullptr;
}

std::string ShareService::FrameAddress(const std::string& shareUrl) const {
  const Entry* e = Find(shareUrl);
  return e ? SiteOrigin() + "fn?" + e->frameToken : "";
}

// The same fields, values and order that the page's script posts. Site validates exactly these.
std::string ShareService::FormBody(const std::string& shareUrl) const {
  const Entry* e = Find(shareUrl);
  return e ? "action=downprocess&file_id=" + e->fileId + "&t=" + e->sign + "&k=" + e->key : "";
}

std::string ShareService::ProbeAddress(const std::string& shareUrl) const {
  const Entry* e = Find(shareUrl);
  return e ? DownloadOrigin() + "/file/" + e->ajaxToken : "";
}

// A share made with a directUrl points there and not at this download host.
std::string ShareService::DirectAddress(const std::string& shareUrl) const {
  const Entry* e = Find(shareUrl);
  if (e == nullptr) return "";
  return e->file.directUrl.empty() ? DownloadOrigin() + e->directPath : e->file.directUrl;
}

// Counts only the download server's body bytes, so the page, frame and JSON answers from the site
// are not included.
std::uint64_t ShareService::FileBytesSent() const { return download_->BodyBytesSent(); }

std::vector<ServiceRequest> ShareService::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void ShareService::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Takes the lock on its own and releases it before the handler locks again, so every request is
// logged, including those answered with 404.
void ShareService::Record(const char* server, const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  log_.push_back({server, request});
}

Reply ShareService::Site(const RecordedRequest& request) {
  Record("site", request);
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    const ShareFile& f = e->file;
    if (request.method == "GET" && request.target == "/" + e->id) {
      std::string frame;
      // kNoFrame replaces the iframe with a notice, so the page carries no frame address for the
      // client to find.
      if (f.scenario != ShareScenario::kNoFrame) {
        frame = "  <div class=\"ifr\">\n    <iframe class=\"ifr2\" name=\"" +
                std::to_string(1700000000 + e->fileId.size()) + "\" src=\"/fn?" + e->frameToken +
                "\" frameborder=\"0\" scrolling=\"no\"></iframe>\n  </div>\n";
      } else {
        frame = "  <div class=\"off\">来晚啦...文件取消分享了</div>\n";
      }
      const std::string page =
          "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" +
          std::string(f.scenario == ShareScenario::kOtherEncoding ? "gbk" : "utf-8") + "\" />\n<title>" +
          f.name +
          " - 网盘</title>\n<link rel=\"stylesheet\" href=\"/css/share.css\">\n<script>var shareid = \"" +
          e->id +
          "\";</script>\n</head>\n<body>\n<div class=\"top\"><a href=\"/\">首页</a> | <a "
          "href=\"/help\">帮助</a></div>\n"
          "<div class=\"d\">\n  <div class=\"d1\">\n    <div class=\"b\"><span>" +
          f.name +
          "</span></div>\n    <div class=\"n_box\">\n      <div class=\"n_file\">\n"
          "        <span class=\"p7\">文件名字：</span>" +
          f.name +
          "<br>\n"
          "        <span class=\"p7\">文件大小：</span>" +
          Size(f.bytes.size()) +
          "<br>\n"
          "        <span class=\"p7\">上传时间：</span>2026-11-02<br>\n      </div>\n    </div>\n  </div>\n" +
          frame + "</div>\n</body>\n</html>\n";
      // Built in UTF-8 and converted to the code page here, so the meta charset and the bytes on
      // the wire agree.
      if (f.scenario == ShareScenario::kOtherEncoding) {
        return Reply::Text(Utf8ToCp936(page), "text/html; charset=gbk");
      }
      Reply reply = Reply::Text(page);
      // The head is held back longer than any test waits, so the client's own timeout is what ends
      // the request.
      if (f.scenario == ShareScenario::kPageStalls) reply.delayBeforeHead = kStall;
      return reply;
    }
    if (request.method == "GET" && request.target == "/fn?" + e->frameToken) {
      std::string values;
      // kFrameWithoutValues declares cdownid as 0 and leaves out ws_sign and websignkey, so the
      // values a client needs for the form are missing.
      if (f.scenario == ShareScenario::kFrameWithoutValues) {
        values = "\tvar ajaxup = \"downprocess\";\n\tvar cdownid = 0;\n";
      } else {
        values = "\tvar ajaxup = 'downprocess';\n\tvar cdownid = '" + e->fileId + "';\n\tvar ws_sign = '" +
                 e->sign + "';\n\tvar websignkey = '" + e->key + "';\n";
      }
      const std::string page =
          "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title></title>\n"
          "<script type=\"text/javascript\" src=\"/js/jquery.js\"></script>\n</head>\n<body>\n"
          "<div id=\"go\"><a href=\"javascript:;\" onclick=\"down_p()\">普通下载</a></div>\n"
          "<script type=\"text/javascript\">\n\tvar pgs;\n\tvar pdload = 0;\n\tvar wp_mode = \"web\";\n" +
          values +
          "\tfunction down_p(){\n\t\t$.ajax({\n\t\t\ttype : 'post',\n\t\t\turl : '/ajaxm.php',\n"
          "\t\t\tdata : { 'action':ajaxup,'file_id':cdownid,'t':ws_sign,'k':websignkey },\n"
          "\t\t\tdataType : 'json',\n\t\t\tsuccess:function(msg){ if(msg.zt == '1'){ "
          "location.href = msg.dom + '/file/' + msg.url; } }\n\t\t});\n\t}\n</script>\n</body>\n</html>\n";
      return Reply::Text(page);
    }
  }
  // Matched outside the entry loop: the share is chosen by file_id, and an unknown id falls
  // through to the error answer.
  if (request.method == "POST" && request.target == "/ajaxm.php") {
    const auto fields = ParseForm(request.body);
    for (const auto& e : entries_) {
      const auto field = [&](const char* name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
      };
      if (field("file_id") != e->fileId) continue;
      if (e->file.scenario == ShareScenario::kAnswerNotJson) {
        return Reply::Status(502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
      }
      // Besides the form values, the Referer has to be exactly the frame address and the
      // Content-Type exactly the form type. Any mismatch breaks out to the same error answer as an
      // unknown file_id.
      const bool valid = field("action") == "downprocess" && field("t") == e->sign && field("k") == e->key &&
                         request.Header("Referer") == SiteOrigin() + "fn?" + e->frameToken &&
                         request.Header("Content-Type") == "application/x-www-form-urlencoded";
      if (!valid) break;
      // JSON with escaped slashes, as the service writes it.
      std::string dom = DownloadOrigin();
      std::string escaped;
      for (char c : dom) {
        if (c == '/') escaped += '\\';
        escaped += c;
      }
      // url is ajaxToken, which begins with '?', so dom + "/file/" + url rebuilds exactly the
      // ProbeAddress that Download matches.
      return Reply::Text("{\"zt\":1,\"dom\":\"" + escaped + "\",\"url\":\"" + e->ajaxToken + "\",\"inf\":0}",
                         "text/html; charset=utf-8");
    }
    // "sign error" in Chinese, escaped as the service does.
    return Reply::Text("{\"zt\":0,\"inf\":\"\\u9a8c\\u8bc1\\u5931\\u8d25\"}", "text/html; charset=utf-8");
  }
  return Reply::Status(404, "<html><body>404 Not Found</body></html>");
}

Reply ShareService::Download(const RecordedRequest& request) {
  Record("download", request);
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    const ShareFile& f = e->file;
    // Matched on the target alone, for any method.
    if (request.target == "/file/" + e->ajaxToken) {
      if (f.scenario == ShareScenario::kProbeWithoutLocation) {
        return Reply::Text("<html><body>请稍候...</body></html>");
      }
      // The Server header goes first and the cookie last. kContentLocationFirst then puts
      // Content-Location second, right after Server, so a client has to pick Location by its name
      // and not by its position.
      Reply reply =
          Reply::Redirect(302, f.directUrl.empty() ? DownloadOrigin() + e->directPath : f.directUrl);
      reply.headers.insert(reply.headers.begin(), {"Server", "nginx"});
      reply.headers.emplace_back("Set-Cookie", "down_ip=1; path=/");
      if (f.scenario == ShareScenario::kContentLocationFirst) {
        reply.headers.insert(reply.headers.begin() + 1, {"Content-Location", "/file/meta.html"});
      }
      return reply;
    }
    if (request.target == e->directPath) {
      if (f.scenario == ShareScenario::kFileNotFound) return Reply::Status(404, "<html>404 Not Found</html>");
      // Post-increment: the first request for the file sees 0, the second sees 1, so
      // kBreaksHalfway refuses only the second one.
      const int served = e->fileRequests++;
      if (f.scenario == ShareScenario::kBreaksHalfway && served == 1) {
        return Reply::Status(403, "<html>403 Forbidden</html>");
      }
      // Made from the share's bytes as they are sent: no copy of a large file
      // per answer, and nothing held under the lock while it goes out.
      const bool later = f.scenario == ShareScenario::kReplaced && served >= 1;
      const std::string& bytes = later ? e->laterBytes : f.bytes;
      HostedFile hosted;
      hosted.size = bytes.size();
      // Reads from the entry's string at the requested offset each time, instead of from a copy
      // made for this answer.
      hosted.generator = [bytes = &bytes](std::uint64_t offset, char* out, std::size_t n) {
        std::memcpy(out, bytes->data() + offset, n);
      };
      hosted.etag = later ? e->laterEtag : e->etag;
      hosted.lastModified = later ? "Tue, 03 Nov 2026 08:00:00 GMT" : "Mon, 02 Nov 2026 08:00:00 GMT";
      // With ranges off, a client asking for a part gets the answer ServeFile gives without range
      // support.
      hosted.ranges = f.scenario != ShareScenario::kRangesIgnored;
      Reply reply = ServeFile(request, hosted);
      if (f.trickle) {
        reply.pieceSize = 16384;
        reply.pieceDelay = std::chrono::milliseconds(8);
      }
      // This replaces the trickle pacing when both are set. 1,000,000 bytes a second gives
      // 10000-byte pieces every 10 ms. Below 409600 bytes a second the pieces stay at 4096, so the
      // pace is then above the set rate.
      if (f.bytesPerSecond > 0) {
        // A hundredth of a second's worth at a time.
        reply.pieceSize = std::max<std::size_t>(4096, f.bytesPerSecond / 100);
        reply.pieceDelay = std::chrono::milliseconds(10);
      }
      if (f.dropEvery > 0) reply.dropAfter = f.dropEvery;
      if (f.scenario == ShareScenario::kFileStalls) {
        // Splits the file into four pieces with a stall between them. Files shorter than 4 bytes
        // get 1-byte pieces, because 3 / 4 is 0.
        reply.pieceSize = std::max<std::size_t>(1, bytes.size() / 4);
        reply.pieceDelay = kStall;
      }
      // Only the first request is cut, at half of the original bytes. The second request is the
      // one refused with 403 above.
      if (f.scenario == ShareScenario::kBreaksHalfway && served == 0) {
        reply.dropAfter = f.bytes.size() / 2;
        reply.pieceSize = 4096;
      }
      // This comes last, so on the first request it replaces the rate and trickle pacing for these
      // two scenarios.
      if ((f.scenario == ShareScenario::kRangesIgnored || f.scenario == ShareScenario::kReplaced) &&
          served == 0) {
        // About 8 MB/s: the answers to the other connections' ranges come
        // while the first is still under way.
        reply.pieceSize = 64 << 10;
        reply.pieceDelay = std::chrono::milliseconds(8);
      }
      return reply;
    }
  }
  // Any target that matches no share, including a known path with an unknown token, is answered
  // with 404.
  return Reply::Status(404, "<html><body>404 Not Found</body></html>");
}

}  // namespace qm::test
