// The shared asynchronous run time of the process: one pool of threads that
// carries the task commands (and later the sync runtimes), and a separate
// blocking worker pool for long file and database work, so that such work
// never holds up the asynchronous tasks.
//
// Thread-safe; lives as long as the application and joins its threads when
// dropped.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace quorvel::app_lib {

struct Runtime {
  boost::asio::thread_pool async{2};
  boost::asio::thread_pool blocking{2};

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Work still queued or waiting at exit is abandoned, not awaited.
  ~Runtime() {
    async.stop();
    blocking.stop();
    async.join();
    blocking.join();
  }
};

}  // namespace quorvel::app_lib
