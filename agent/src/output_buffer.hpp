// The store that the command runner shares with its two reader threads.
// Thread-safety: every member function takes the store's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace command {

class OutputBuffer {
 public:
  static constexpr std::size_t keep = 30'000;  // what a result shows, newest bytes
  static constexpr std::size_t most = 60'000;  // more than this is trimmed back to `keep`
  static constexpr std::size_t chunk = 8'192;  // one read of a pipe

  explicit OutputBuffer(int readers) : readers_(readers) {}

  // One chunk from a pipe, in arrival order.
  void add(std::string_view bytes);
  // A reader thread has seen the end of its pipe.
  void reader_done();
  // Waits until every reader is done or `most_wait` has passed; true when they are all done.
  bool wait_readers(std::chrono::steady_clock::duration most_wait);

  struct Gathered {
    std::string bytes;  // at most `keep`, newest
    bool cut = false;
  };
  Gathered gather();

  std::size_t size();  // for tests

 private:
  std::mutex lock_;
  std::condition_variable readers_done_;
  std::string bytes_;
  bool cut_ = false;
  int readers_;
};

}  // namespace command
