#pragma once
// The controller's services in the application: the feed client on the background runtime's
// blocking pool (a request is a blocking libcurl transfer), timers and answers on the main thread.
#include <memory>

#include "quarrin/app/update/feed_client.hpp"
#include "quarrin/app/update/update_controller.hpp"

namespace quarrin::app {
class AppRuntime;
}

namespace quarrin::app::update {

class FeedUpdateServices final : public UpdateServices {
 public:
  FeedUpdateServices(AppRuntime& runtime, std::shared_ptr<const FeedClient> client);
  Cancel fetch_manifest(const Url& feed, const std::optional<std::string>& etag, const std::string& version,
                        FetchDone done) override;
  Cancel download(DownloadRequest request, DownloadProgress progress, DownloadDone done) override;
  Cancel after(double seconds, std::function<void()> fn) override;
  double now() override;

 private:
  AppRuntime& runtime_;
  std::shared_ptr<const FeedClient> client_;
};

}  // namespace quarrin::app::update
