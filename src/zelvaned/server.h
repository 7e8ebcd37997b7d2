// The HTTP face of the emulated service: routes every request to the object
// store, the block store or the debug endpoints, checks credentials, reads
// bodies as streams within their limits and answers in the service's JSON.
#pragma once

#include <memory>
#include <string>

#include "zelvaned/blocks.h"
#include "zelvaned/keys.h"
#include "zelvaned/options.h"
#include "zelvaned/store.h"

namespace ostrel::zelvaned {

class Service {
 public:
  Service(const Options& options, const Keyring& keys, ObjectStore* objects, BlockStore* blocks);
  ~Service();

  // Binds the listening socket; connections queue from then on. Returns the
  // empty text or what went wrong.
  std::string Bind();
  // "http://HOST:PORT" once bound.
  const std::string& BaseUrl() const;
  // Serves until Stop; returns false when serving could not start.
  bool Run();
  // Safe to call from another thread.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::zelvaned
