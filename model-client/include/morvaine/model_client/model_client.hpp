#pragma once
//! The model interface: every call to a language model goes through `ModelClient`.

#include <boost/asio/awaitable.hpp>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/channel.hpp"

namespace morvaine::model_client {

//! One backend serves every agent of every session: both operations may run at once
//! from any number of tasks. Callers hold it through a `std::shared_ptr<ModelClient>`.
class ModelClient {
 public:
  virtual ~ModelClient() = default;

  //! Sends the conversation and yields the whole reply.
  //! Cancellation: the HTTP exchange, if any, is abandoned at once.
  virtual boost::asio::awaitable<ModelResult> complete(ChatRequest request) = 0;

  //! As `complete`, while handing pieces of the reply to `pieces` in order as they
  //! arrive. The sending end is released on every way out (so the receiver sees the end
  //! of the channel once no other sender remains); an error may follow pieces already
  //! sent. A receiver that went away only means the pieces are dropped.
  //!
  //! The default sends the whole text of `complete` as one `Answer` piece (also when it
  //! is empty), and nothing when `complete` fails.
  virtual boost::asio::awaitable<ModelResult> stream(ChatRequest request,
                                                     platform::Sender<StreamPiece> pieces);

 protected:
  ModelClient() = default;
  ModelClient(const ModelClient&) = default;
  ModelClient& operator=(const ModelClient&) = default;
};

}  // namespace morvaine::model_client
