/*
 * Sweeps an engine in one coroutine: it opens a client, lists and removes the owner's containers,
 * then does the same for images. A listing or removal that fails becomes a text in the result and
 * the sweep goes on, so a failed container listing still leaves the image pass to run.
 */
#include "worker/docker/leftovers.hpp"

#include <boost/asio/this_coro.hpp>

namespace vellumark::worker::docker {

boost::asio::awaitable<EngineLeftovers> remove_engine_leftovers(std::string endpoint, std::string owner,
                                                                ClientOptions options) {
  EngineLeftovers out;
  // Without an owner there is no label value to select by, so the result is zero counts and no
  // errors, before a client is made.
  if (owner.empty()) co_return out;
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = DockerClient::create(ex, endpoint, options);
  if (!client) {
    out.errors.push_back(client.error().chain());
    co_return out;
  }
  // Containers first: an image a container still uses cannot be removed.
  auto containers = co_await client->containers_owned_by(owner);
  if (!containers) {
    out.errors.push_back("list containers: " + containers.error().chain());
  } else {
    for (const auto& id : *containers) {
      if (auto r = co_await client->remove_container(id); r) {
        ++out.containers;
      } else {
        out.errors.push_back("remove container: " + r.error().chain());
      }
    }
  }
  auto images = co_await client->images_owned_by(owner);
  if (!images) {
    out.errors.push_back("list images: " + images.error().chain());
  } else {
    for (const auto& id : *images) {
      if (auto r = co_await client->remove_image(id); r) {
        ++out.images;
      } else {
        out.errors.push_back("remove image: " + r.error().chain());
      }
    }
  }
  co_return out;
}

}  // namespace vellumark::worker::docker
