/*
 * Accepts connections on one thread and serves each on a thread of its own, all taking replies
 * from one shared script. The mutex guards the script position, the recorded heads, the open
 * sockets and the list of threads. Destruction wakes the blocked threads by shutting their sockets
 * down, then joins them.
 */
#include "support/scripted_http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/text.h"
#include "support/test_util.h"

namespace vorna::testing {

namespace {

// The Content-Length a request head announces, 0 when none.
size_t announcedLength(const std::string& head) {
  const std::string lowered = asciiLower(head);
  size_t at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text, line break and colon included, so "\r\nContent-Length:
  // 12" leaves " 12", which stoul reads as 12.
  return std::stoul(head.substr(at + 17));
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(std::vector<Reply> script) : script_(std::move(script)) {
  listener_ = listenOnLoopback(port_, "scripted server");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // Set before the shutdown, so that the accept it makes fail finds the flag and the loop returns.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, no more threads or sockets are added, so the lists below are
  // complete.
  acceptor_.join();
  {
    // The lock is released before the joins because each serving thread needs it to finish.
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : servers_) t.join();
  ::close(listener_);
}

std::string ScriptedHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptedHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(servers_.size());
}

void ScriptedHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  auto fill = [&] {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    return n > 0;
  };
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) break;
    }
    if (end == std::string::npos) break;
    std::string head = buffer.substr(0, end);
    // Bytes after the head stay in the buffer: they are the body or the start of the next request.
    buffer.erase(0, end + 4);
    Reply reply;
    bool scripted;
    {
      // Recording the head and taking the reply under one lock keeps the nth recorded request
      // paired with the nth reply.
      std::lock_guard lock(mu_);
      requests_.push_back(head);
      scripted = next_ < script_.size();
      if (scripted) reply = script_[next_++];
    }
    if (!scripted) break;
    if (!reply.skipBody) {
      const size_t length = announcedLength(head + "\r\n");
      while (buffer.size() < length && fill()) {
      }
      buffer.erase(0, std::min(length, buffer.size()));
    }
    if (!sendAll(fd, reply.bytes) || reply.close) break;
  }
  std::lock_guard lock(mu_);
  // The descriptor leaves the list before it is closed, so the destructor cannot shut down a
  // reused number.
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::close(fd);
}

}  // namespace vorna::testing
