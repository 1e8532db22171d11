// Items that travel from the threads that fill them to the one that is
// done with them, and back for reuse, so that steady traffic allocates
// nothing and an item's memory goes back to the heap of the thread that
// made it.
//
// Contract: take() from any thread; the takers share a lock that nobody
// else takes. give_back() from any thread without a lock: it pushes onto a
// list that a taker who has used up its spare items takes whole, in one
// exchange, so the thread that gives back (the JavaScript thread) and the
// takers (the writers) never wait for each other. At most about `max_kept`
// items wait to be taken again (the count is only a bound, not exact); one
// given back beyond that is destroyed there and then. `Item` is default
// constructible and has a member `Item* pool_next`, which is the pool's
// while the item is in it. Destroying the pool destroys the items in it;
// none may be taken or given back meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn_ipc_node {

template <class Item>
class ItemPool {
 public:
  explicit ItemPool(std::size_t max_kept) : max_kept_(max_kept) {}
  ItemPool(const ItemPool&) = delete;
  ItemPool& operator=(const ItemPool&) = delete;
  ~ItemPool() {
    destroy(spare_);
    destroy(returned_.load());
  }

  // An item given back earlier, or a new one.
  std::unique_ptr<Item> take() {
    {
      std::lock_guard lock(takers_);
      if (spare_ == nullptr) {
        spare_ = returned_.exchange(nullptr, std::memory_order_acquire);
        returned_count_.store(0, std::memory_order_relaxed);
      }
      if (Item* item = spare_) {
        spare_ = std::exchange(item->pool_next, nullptr);
        return std::unique_ptr<Item>(item);
      }
    }
    return std::make_unique<Item>();
  }

  void give_back(std::unique_ptr<Item> item) {
    const std::size_t count = returned_count_.load(std::memory_order_relaxed);
    if (count >= max_kept_) return;
    returned_count_.store(count + 1, std::memory_order_relaxed);
    Item* pushed = item.release();
    pushed->pool_next = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(pushed->pool_next, pushed, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
  }

 private:
  static void destroy(Item* item) {
    while (item != nullptr) delete std::exchange(item, item->pool_next);
  }

  const std::size_t max_kept_;
  // Given back, not yet taken: pushed one by one, taken whole. Apart from
  // the takers' side, which the giving thread never touches.
  alignas(64) std::atomic<Item*> returned_{nullptr};
  std::atomic<std::size_t> returned_count_{0};
  alignas(64) std::mutex takers_;
  Item* spare_ = nullptr;
};

}  // namespace vorn_ipc_node
