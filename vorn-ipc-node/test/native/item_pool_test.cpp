// The item pool between writers and the thread that is done with their
// items.
#include "item_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using vorn_ipc_node::ItemPool;

namespace {

std::atomic<int> live_items{0};

struct Item {
  Item() { live_items.fetch_add(1); }
  ~Item() { live_items.fetch_sub(1); }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  // Plain fields: a writer and the reader touching one at once is a race
  // that ThreadSanitizer reports.
  int writer = -1;
  int sequence = -1;
  Item* pool_next = nullptr;
};

TEST(ItemPool, ReusesWhatComesBackAndKeepsNoMoreThanItsBound) {
  {
    ItemPool<Item> pool(2);
    auto a = pool.take();
    Item* first = a.get();
    pool.give_back(std::move(a));
    EXPECT_EQ(pool.take().get(), first);  // and gone again: unique_ptr frees it

    std::vector<std::unique_ptr<Item>> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(pool.take());
    std::set<Item*> distinct;
    for (auto& item : taken) distinct.insert(item.get());
    EXPECT_EQ(distinct.size(), 5u);
    for (auto& item : taken) pool.give_back(std::move(item));
    EXPECT_EQ(live_items.load(), 2);

    auto c = pool.take();
    auto d = pool.take();
    EXPECT_NE(c.get(), d.get());
    EXPECT_TRUE(distinct.count(c.get()) && distinct.count(d.get()));
    pool.give_back(std::move(c));
  }
  EXPECT_EQ(live_items.load(), 0);
}

// Two writers fill items and hand them to a reader, which checks them and
// gives them back, as the JavaScript thread does; a writer also gives some
// back itself, as when the host refuses an item. No item is in two hands
// at once, and the pool stays within what is in flight plus its bound.
TEST(ItemPool, WritersAndTheReaderShareItemsWithoutOverlap) {
  constexpr int PER_WRITER = 20000;
  constexpr std::size_t IN_FLIGHT = 64;
  constexpr std::size_t KEPT = 16;
  {
    ItemPool<Item> pool(KEPT);
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item*> queue;
    int writers_done = 0;
    std::atomic<int> most_alive{0};

    auto writer = [&](int id) {
      for (int i = 0; i < PER_WRITER; ++i) {
        auto item = pool.take();
        EXPECT_EQ(item->pool_next, nullptr);
        item->writer = id;
        item->sequence = i;
        if (i % 7 == 0) {
          pool.give_back(std::move(item));
          continue;
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queue.size() < IN_FLIGHT; });
        queue.push_back(item.release());
        changed.notify_all();
        int alive = live_items.load();
        if (alive > most_alive.load()) most_alive.store(alive);
      }
      std::lock_guard lock(mutex);
      ++writers_done;
      changed.notify_all();
    };

    std::thread reader([&] {
      std::vector<int> next(2, 0);
      for (;;) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || writers_done == 2; });
        if (queue.empty()) break;
        std::unique_ptr<Item> item(queue.front());
        queue.pop_front();
        changed.notify_all();
        lock.unlock();
        // Each writer's items arrive in its order, unharmed.
        ASSERT_GE(item->sequence, next[item->writer]);
        next[item->writer] = item->sequence + 1;
        item->writer = item->sequence = -1;
        pool.give_back(std::move(item));
      }
    });
    std::thread one(writer, 0);
    std::thread two(writer, 1);
    one.join();
    two.join();
    reader.join();
    // In flight, in the three threads' hands, and kept: given back and
    // taken whole as spares, up to the bound each. The count behind the
    // bound is loose by what the givers race for.
    EXPECT_LE(most_alive.load(), static_cast<int>(IN_FLIGHT + 3 + 2 * KEPT + 8));
  }
  EXPECT_EQ(live_items.load(), 0);
}

}  // namespace
