// One rule's listener, with the filter that serves it and its sessions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "aliases.h"
#include "budget.h"
#include "filter_rec.h"
#include "rules.h"

namespace fwhost {

struct SessionRec;

struct Listener {
  Rule rule;
  tcp::acceptor acceptor;
  FilterRec* filter = nullptr;  // null: a plain relay
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<SessionRec>> sessions;
  ConnectionBudget::Listener open;  // its clients' places in the budget
  std::map<int, long long> refusal_logged;  // under mu: the second of the last line per reason
  // The acceptor's handlers and its close run on a strand of their own.
  explicit Listener(asio::io_context& io) : acceptor(asio::make_strand(io)) {}
};

}  // namespace fwhost
