#include "store/dispatcher_store.h"

#include <optional>

#include "base/error.h"
#include "store/dispatcher_tables.h"

namespace vorna::store {
namespace {

Error refusal(const std::exception& cause) {
  return Error(std::string("not saved: ") + cause.what(),
               std::make_shared<Error>(std::string(dispatcher::kSaveRefused)));
}

class TermStore final : public dispatcher::Store {
 public:
  TermStore(std::shared_ptr<SharedConnection> db, Fence fence, dispatcher::DispatcherState loaded,
            std::function<void(const std::string&)> log, std::function<void()> deposed)
      : db_(std::move(db)),
        fence_(std::move(fence)),
        loaded_(std::move(loaded)),
        log_(std::move(log)),
        deposed_(std::move(deposed)) {}

  std::optional<dispatcher::DispatcherState> load() override {
    if (!loaded_ || (loaded_->slots.empty() && loaded_->queue.empty())) return std::nullopt;
    std::optional<dispatcher::DispatcherState> out = std::move(loaded_);
    loaded_.reset();
    return out;
  }

  bool save(const dispatcher::DispatcherState& state) override {
    const auto attempt = [&] {
      db_->with([&](Connection& db) {
        fencedTransaction(db, fence_, [&] { saveDispatcherState(db, fence_.repo, state); });
      });
    };
    try {
      try {
        attempt();
      } catch (const std::exception& e) {
        if (!isConnectionLost(e)) throw;
        attempt();  // on a connection opened again
      }
      return true;
    } catch (const std::exception& e) {
      if (isDeposed(e)) {
        deposed_();
        throw refusal(e);
      }
      // Not written, and the next save may not be either: acting on it would leave the store
      // behind what a slot or a requester was told.
      if (isConnectionLost(e)) throw refusal(e);
      log_("dispatcher: save: " + std::string(e.what()));
      return false;
    }
  }

 private:
  const std::shared_ptr<SharedConnection> db_;
  const Fence fence_;
  std::optional<dispatcher::DispatcherState> loaded_;
  const std::function<void(const std::string&)> log_;
  const std::function<void()> deposed_;
};

}  // namespace

std::unique_ptr<dispatcher::Store> termStore(std::shared_ptr<SharedConnection> db, Fence fence,
                                             dispatcher::DispatcherState loaded,
                                             std::function<void(const std::string&)> log,
                                             std::function<void()> deposed) {
  return std::make_unique<TermStore>(std::move(db), std::move(fence), std::move(loaded),
                                     std::move(log), std::move(deposed));
}

}  // namespace vorna::store
