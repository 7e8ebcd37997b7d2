#include "stg/local/storage.h"

namespace ostrel::stg::local {

error Storage::Watch(bool, proto::NotifyFunc, std::unique_ptr<proto::Watcher>*) { return errors::EINVAL_; }

}  // namespace ostrel::stg::local
