/*
 * Read and Write both go through Use, which holds the one mutex for the whole call, so reads and
 * writes never overlap. Each store is opened on first use and reset on failure, so the next call
 * opens it again.
 */
#include "web/plant.h"

#include <system_error>

namespace web {

Plant::Plant(std::string database, std::chrono::milliseconds time_limit)
    : database_(std::move(database)), time_limit_(time_limit) {}

void Plant::Read(const std::function<void(vomrel::Store&)>& use) {
  Use(reader_, false, use);
}

void Plant::Write(const std::function<void(vomrel::Store&)>& use) {
  Use(writer_, true, use);
}

void Plant::Use(std::unique_ptr<vomrel::Store>& store, bool writes,
                const std::function<void(vomrel::Store&)>& use) {
  std::lock_guard lock(mutex_);
  try {
    if (!store) {
      store = writes ? vomrel::OpenStore(database_, time_limit_)
                     : vomrel::OpenStoreForReading(database_, time_limit_);
    }
    if (writes) store->FreeGoneSlots("vomrel serve");
    use(*store);
  } catch (const vomrel::StoreError& error) {
    // A store whose connection broke may not recover by itself; a new one is opened next time.
    store.reset();
    throw DatabaseUnavailable(error.what());
  } catch (const std::system_error& error) {
    // A system_error message alone does not name the database, so the shown name is put in front
    // of it.
    store.reset();
    throw DatabaseUnavailable("the point database " + shown() + " cannot be used: " + error.what());
  }
}

}  // namespace web
