/*
 * Runs the blocking feed client on the background runtime and brings its answers back to the main
 * thread. A fetch or download becomes a job that returns either a result or an UpdateError; a
 * coroutine on the main executor waits for it and calls done there. The returned Cancel sets an
 * atomic flag that the job shares and the client polls, so a cancelled job still answers through
 * done. Timers and the clock complete the services.
 */
#include "quarrin/app/update/feed_services.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "quarrin/app/async/async.hpp"
#include "quarrin/runtime/blocking.hpp"

namespace quarrin::app::update {

FeedUpdateServices::FeedUpdateServices(AppRuntime& runtime, std::shared_ptr<const FeedClient> client)
    : runtime_(runtime), client_(std::move(client)) {}

UpdateServices::Cancel FeedUpdateServices::fetch_manifest(const Url& feed, const std::optional<std::string>& etag,
                                                          const std::string& version, FetchDone done) {
  // Shared by the job and the returned Cancel: the client gets a bare pointer to it, and the job's
  // copy keeps that valid even if the caller drops the handle.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The job takes its own reference to the client and does not touch this object.
  auto client = client_;
  auto job = [client, feed, etag, version, cancel]() -> std::variant<ManifestFetchResult, UpdateError> {
    try {
      return client->fetch_manifest(feed, etag, version, cancel.get());
    } catch (...) {
      return error_from_current_exception();
    }
  };
  rt::Runtime& background = runtime_.background();
  // The lambda is passed uncalled, so co_spawn keeps it and its captures alive for as long as the
  // coroutine runs. The background runtime is captured by reference and must outlive that.
  boost::asio::co_spawn(
      runtime_.main_executor(),
      [&background, job = std::move(job), done = std::move(done)]() mutable -> awaitable<void> {
        std::variant<ManifestFetchResult, UpdateError> answer = UpdateError::cancelled();
        try {
          answer = co_await rt::spawn_blocking(background, std::move(job));
        } catch (...) {
          answer = error_from_current_exception();
        }
        done(std::move(answer));  // back on the main thread
      },
      boost::asio::detached);
  return [cancel] { cancel->store(true); };
}

UpdateServices::Cancel FeedUpdateServices::download(DownloadRequest request, DownloadProgress progress,
                                                    DownloadDone done) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto client = client_;
  auto main = runtime_.main_executor();
  // Shared because posted reports may still be waiting on the main thread after the job has ended.
  auto shared_progress = std::make_shared<DownloadProgress>(std::move(progress));
  auto job = [client, request = std::move(request), cancel, main,
              shared_progress]() -> std::variant<DownloadedAsset, UpdateError> {
    try {
      // The client spaces its reports; each one is a short task on the main thread.
      auto report = [main, shared_progress, cancel](std::int64_t received, std::optional<std::int64_t> total) {
        // Once cancelled, no further reports are posted.
        if (cancel->load()) return;
        boost::asio::post(main, [shared_progress, received, total] { (*shared_progress)(received, total); });
      };
      return client->download_asset(request.package, request.feed, request.expected_sha256, request.expected_size,
                                    request.directory, request.filename, request.version, report, cancel.get());
    } catch (...) {
      return error_from_current_exception();
    }
  };
  rt::Runtime& background = runtime_.background();
  boost::asio::co_spawn(
      runtime_.main_executor(),
      [&background, job = std::move(job), done = std::move(done)]() mutable -> awaitable<void> {
        std::variant<DownloadedAsset, UpdateError> answer = UpdateError::cancelled();
        try {
          answer = co_await rt::spawn_blocking(background, std::move(job));
        } catch (...) {
          answer = error_from_current_exception();
        }
        done(std::move(answer));
      },
      boost::asio::detached);
  return [cancel] { cancel->store(true); };
}

// The pending wait owns the timer through its handler, so it fires even if the caller drops the
// handle.
UpdateServices::Cancel FeedUpdateServices::after(double seconds, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.main_executor());
  timer->expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    // Cancelling completes the wait with an error, and fn is then not called.
    if (!ec) fn();
  });
  // Weak, so a handle that is kept does not hold the timer; after it has fired, cancelling does
  // nothing.
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  return [weak] {
    if (auto t = weak.lock()) t->cancel();
  };
}

// Wall-clock seconds since the epoch. This clock can be set back or forward, unlike the steady one
// used by after.
double FeedUpdateServices::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quarrin::app::update
