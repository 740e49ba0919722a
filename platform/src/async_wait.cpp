#include "morvaine/platform/detail/wait.hpp"

#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvaine::platform::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

class WaitRegistry;

class WaitNode {
 public:
  //! Takes the handler and posts it to the waiter's executor. False when the waiter was
  //! already woken or abandoned.
  bool wake(error_code ec);
  //! Destroys the parked coroutine without resuming it (its context is shutting down).
  void abandon();
  //! Stores the parked coroutine; false when its context no longer takes waiters.
  bool arm(Handler handler, asio::any_io_executor executor, WaitRegistry& registry,
           const std::shared_ptr<WaitNode>& self);

  // Links of the primitive's queue, guarded by the primitive's mutex. A queued node owns
  // itself through `queued_self`.
  std::shared_ptr<WaitNode> queued_self;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  WaitRegistry* registry_ = nullptr;
};

//! Per execution context: every coroutine of that context parked in a primitive, so
//! that shutting the context down destroys them, as it does with its own pending
//! operations, and nothing is posted to it afterwards.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  bool add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (down_) return false;
    nodes_.emplace(node.get(), node);
    return true;
  }

  void remove(WaitNode* node) {
    std::shared_ptr<WaitNode> last;  // released after the lock
    std::lock_guard lock(mutex_);
    if (auto it = nodes_.find(node); it != nodes_.end()) {
      last = std::move(it->second);
      nodes_.erase(it);
    }
  }

 private:
  void shutdown() override {
    for (;;) {
      std::shared_ptr<WaitNode> node;
      {
        std::lock_guard lock(mutex_);
        down_ = true;
        if (nodes_.empty()) return;
        auto it = nodes_.begin();
        node = std::move(it->second);
        nodes_.erase(it);
      }
      // Destroying the coroutine may run destructors that wake or register other
      // waiters, so no lock is held here.
      node->abandon();
    }
  }

  std::mutex mutex_;
  bool down_ = false;
  std::unordered_map<WaitNode*, std::shared_ptr<WaitNode>> nodes_;
};

asio::execution_context::id WaitRegistry::id;

bool WaitNode::arm(Handler handler, asio::any_io_executor executor, WaitRegistry& registry,
                   const std::shared_ptr<WaitNode>& self) {
  {
    std::lock_guard lock(mutex_);
    handler_.emplace(std::move(handler));
    executor_ = std::move(executor);
    registry_ = &registry;
  }
  if (registry.add(self)) return true;
  abandon();
  return false;
}

bool WaitNode::wake(error_code ec) {
  std::optional<Handler> handler;
  asio::any_io_executor executor;
  WaitRegistry* registry = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    handler.swap(handler_);
    executor = std::move(executor_);
    executor_ = nullptr;
    registry = std::exchange(registry_, nullptr);
  }
  registry->remove(this);
  asio::post(executor, [handler = std::move(*handler), ec]() mutable {
    // The wait is over: its cancellation handler must not outlive it in the slot.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
  return true;
}

void WaitNode::abandon() {
  std::optional<Handler> handler;  // destroyed after the lock is released
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    handler.swap(handler_);
    executor = std::move(executor_);
    executor_ = nullptr;
    registry_ = nullptr;
  }
}

WaitQueue::~WaitQueue() {
  while (pop()) {
  }
}

void WaitQueue::push(std::shared_ptr<WaitNode> node) {
  WaitNode* n = node.get();
  n->queued_self = std::move(node);
  n->prev = tail_;
  n->next = nullptr;
  if (tail_) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
}

bool WaitQueue::erase(WaitNode& node) {
  if (!node.queued_self) return false;
  if (node.prev) {
    node.prev->next = node.next;
  } else {
    head_ = node.next;
  }
  if (node.next) {
    node.next->prev = node.prev;
  } else {
    tail_ = node.prev;
  }
  node.prev = node.next = nullptr;
  auto self = std::move(node.queued_self);  // the caller holds its own reference
  return true;
}

std::shared_ptr<WaitNode> WaitQueue::pop() {
  if (!head_) return nullptr;
  auto node = head_->queued_self;
  erase(*head_);
  return node;
}

bool WaitQueue::wake_one(error_code ec) {
  while (auto node = pop()) {
    if (node->wake(ec)) return true;
  }
  return false;
}

void WaitQueue::wake_all(error_code ec) {
  while (auto node = pop()) node->wake(ec);
}

namespace {

// Installed in the waiting coroutine's cancellation slot; runs on its executor.
struct CancelWait {
  std::mutex* mutex;
  WaitQueue* queue;
  std::shared_ptr<const void> keep_alive;
  std::shared_ptr<WaitNode> node;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    bool removed = false;
    {
      std::lock_guard lock(*mutex);
      removed = queue->erase(*node);
    }
    // Once out of the queue nobody else can wake it; a node already woken stays woken.
    if (removed) node->wake(asio::error::operation_aborted);
  }
};

}  // namespace

asio::awaitable<void> park(std::mutex& mutex, WaitQueue& queue, std::shared_ptr<const void> keep_alive,
                           std::function<bool()> ready, bool cancellable) {
  auto node = std::make_shared<WaitNode>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        // Wrapping the handler installs the wrapper's own cancellation state in the
        // handler's slot (replacing whatever was there), so the slot is taken from the
        // wrapper, after wrapping.
        Handler wrapped(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(wrapped);
        auto& registry = asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context));
        if (!node->arm(std::move(wrapped), executor, registry, node)) return;
        if (cancellable && slot.is_connected()) {
          slot.template emplace<CancelWait>(CancelWait{&mutex, &queue, keep_alive, node});
        }
        bool now = false;
        {
          std::lock_guard lock(mutex);
          now = ready();
          if (!now) queue.push(node);
        }
        if (now) node->wake({});
      },
      asio::use_awaitable);
}

}  // namespace morvaine::platform::detail
