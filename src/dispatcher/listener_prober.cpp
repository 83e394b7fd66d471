#include "dispatcher/listener_prober.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>

namespace vorna::dispatcher {

ListenerProber::ListenerProber(std::shared_ptr<const SlotClient> client,
                               std::chrono::milliseconds maxAge)
    : client_(std::move(client)), maxAge_(maxAge) {}

bool ListenerProber::covers(const std::vector<std::string>& urls) const {
  for (const std::string& url : urls) {
    if (!answers_.contains(url)) return false;
  }
  return true;
}

std::map<std::string, bool> ListenerProber::pick(const std::vector<std::string>& urls) const {
  std::map<std::string, bool> out;
  for (const std::string& url : urls) out[url] = answers_.at(url);
  return out;
}

std::map<std::string, bool> ListenerProber::probe(const std::vector<std::string>& urls) const {
  auto ask = [client = client_](const std::string& url) { return client->answers(url); };
  std::vector<std::future<bool>> pending;
  std::map<std::string, bool> out;
  for (const std::string& url : urls) {
    try {
      pending.push_back(std::async(std::launch::async, ask, url));
    } catch (const std::system_error&) {
      pending.push_back(std::async(std::launch::deferred, ask, url));  // asked on this thread
    }
  }
  for (size_t i = 0; i < urls.size(); ++i) out[urls[i]] = pending[i].get();
  return out;
}

std::map<std::string, bool> ListenerProber::answers(const std::vector<std::string>& urls) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool fresh =
        endedAt_ && std::chrono::steady_clock::now() - *endedAt_ <= maxAge_ && covers(urls);
    if (fresh) return pick(urls);
    if (!running_) break;
    // A round is running: its answers are as fresh as any this call could get.
    const uint64_t seen = rounds_;
    roundEnded_.wait(lock, [&] { return rounds_ != seen; });
    if (covers(urls)) return pick(urls);
  }
  running_ = true;
  lock.unlock();
  std::map<std::string, bool> fresh = probe(urls);
  lock.lock();
  endRound(fresh);
  return pick(urls);
}

void ListenerProber::beginRound(std::unique_lock<std::mutex>& lock) {
  roundEnded_.wait(lock, [&] { return !running_; });
  running_ = true;
}

void ListenerProber::endRound(const std::map<std::string, bool>& fresh) {
  for (const auto& [url, answered] : fresh) answers_[url] = answered;
  running_ = false;
  ++rounds_;
  endedAt_ = std::chrono::steady_clock::now();
  roundEnded_.notify_all();
}

std::map<std::string, SlotClient::Probe> ListenerProber::round(
    const std::vector<SlotConfig>& slots, const std::function<Timestamp()>& now) {
  {
    std::unique_lock lock(mu_);
    beginRound(lock);
  }
  std::map<std::string, SlotClient::Probe> out;
  std::map<std::string, bool> answered;
  try {
    // At most kRoundWorkers probes at once, each worker taking the next slot: a round over a
    // large fleet starts a few threads, not one per slot, and a hanging listener holds up one
    // worker for the probe's time-out.
    std::vector<SlotClient::Probe> probes(slots.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < slots.size(); i = next++) {
        const Timestamp sent = now();
        probes[i] = client_->probe(slots[i]);
        probes[i].at = sent;
      }
    };
    std::vector<std::future<void>> workers;
    for (size_t w = 0; w < std::min(slots.size(), kRoundWorkers); ++w) {
      try {
        workers.push_back(std::async(std::launch::async, work));
      } catch (const std::system_error&) {
        break;  // the workers started (or this thread, below) do the rest
      }
    }
    work();
    for (std::future<void>& worker : workers) worker.get();
    for (size_t i = 0; i < slots.size(); ++i) {
      answered[slots[i].url] = probes[i].answers;
      out[slots[i].name] = std::move(probes[i]);
    }
  } catch (...) {
    std::lock_guard lock(mu_);
    endRound({});  // the waiters go on; the answers stay as they were
    throw;
  }
  std::lock_guard lock(mu_);
  endRound(answered);
  return out;
}

}  // namespace vorna::dispatcher
