// A local stand-in for the cloud-drive share service, for tests and the demo:
// a share site (share pages, download frames, the AJAX endpoint) and a
// download host (the probe that redirects, and the files), both real HTTP
// servers on 127.0.0.1. Every request is logged in the order it arrived.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace qm::test {

// How a share misbehaves, if at all.
enum class ShareScenario {
  kNormal,
  kNoFrame,               // a removed share: the page has no download frame
  kFrameWithoutValues,    // the frame page's script holds none of the four values
  kAnswerNotJson,         // the AJAX endpoint answers with an HTML error page
  kProbeWithoutLocation,  // the probe answers 200 with a page instead of a redirect
  kContentLocationFirst,  // the probe sends "Content-Location: " before "Location: "
  kOtherEncoding,         // the share page is served in GBK instead of UTF-8
  kBreaksHalfway,         // the first download of the file drops after half of the bytes, the next
                          // try is refused (403), and later ones are served
  kFileNotFound,          // the direct address answers 404
  kRangesIgnored,         // ranges are advertised, but every request for a range is answered with
                          // 200 and the whole file
  kReplaced,              // from the second request for the file on, the host serves a new version
                          // (`laterBytes`, another ETag)
  kPageStalls,            // the share page never comes: the connection stays open and silent
  kFileStalls,            // every answer with the file sends its head and a quarter of its bytes,
                          // then stays open and silent
};

struct ShareFile {
  std::string name;   // UTF-8
  std::string bytes;  // the file's content
  ShareScenario scenario = ShareScenario::kNormal;
  // Sends the file slowly, in small pieces, so that progress can be watched.
  bool trickle = false;
  // When not empty, the direct address is this (a file on another host,
  // for benchmarks) instead of one on the service's download host.
  std::string directUrl = {};
  // Each answer with the file drops after this many of its bytes (0: never).
  std::size_t dropEvery = 0;
  // Each answer with the file goes at most this fast, in bytes a second (0: at once).
  std::size_t bytesPerSecond = 0;
  // The new version of kReplaced (empty: every byte of `bytes` inverted).
  std::string laterBytes = {};
};

struct ServiceRequest {
  std::string server;  // "site" or "download"
  RecordedRequest request;
};

class ShareService {
 public:
  // Ports 0: free ports picked by the system.
  explicit ShareService(int sitePort = 0, int downloadPort = 0);
  ~ShareService();

  // Publishes a file and returns its share address.
  std::string Share(const ShareFile& file);

  // Names the two servers by these host names in the addresses it gives out
  // (127.0.0.1 until then), names that only a proxy of the tests
  // (loopback_proxy.h) can reach. Before the first Share.
  void UseHostNames(const std::string& site, const std::string& download);

  // "http://127.0.0.1:PORT/" of the share site (ends in "/").
  std::string SiteOrigin() const;
  // "http://127.0.0.1:PORT" of the download host (no trailing "/": as "dom" gives it).
  std::string DownloadOrigin() const;

  // What a correct client sees for a share published here.
  std::string FrameAddress(const std::string& shareUrl) const;
  std::string FormBody(const std::string& shareUrl) const;
  std::string ProbeAddress(const std::string& shareUrl) const;
  std::string DirectAddress(const std::string& shareUrl) const;

  // The bytes of files the download host has sent.
  std::uint64_t FileBytesSent() const;

  // Every request both servers received, in order.
  std::vector<ServiceRequest> Log() const;
  void ClearLog();

 private:
  struct Entry;
  const Entry* Find(const std::string& shareUrl) const;
  Reply Site(const RecordedRequest& request);
  Reply Download(const RecordedRequest& request);
  void Record(const char* server, const RecordedRequest& request);

  mutable std::mutex mutex_;
  mutable std::mutex namesMutex_;  // taken inside mutex_, never around it
  std::string siteName_ = "127.0.0.1";
  std::string downloadName_ = "127.0.0.1";
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<ServiceRequest> log_;
  std::unique_ptr<LoopbackServer> site_;
  std::unique_ptr<LoopbackServer> download_;
};

}  // namespace qm::test
