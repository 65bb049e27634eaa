/*
 * Finds a message's sealing domain by visiting whichever alternative its body currently holds.
 */
#include "sync/engine/msg_domain.h"

namespace quorvel::sync::crypto {
namespace {

// One overload per alternative and no catch-all: std::visit has to accept them all, so a message
// type added to Msg::Body does not compile until a domain is chosen for it here.
struct DomainOfBody {
  Domain operator()(const engine::Msg::Ops&) const { return Domain::Ops; }
  Domain operator()(const engine::Msg::Hello&) const { return Domain::Control; }
  Domain operator()(const engine::Msg::Want&) const { return Domain::Control; }
  Domain operator()(const engine::Msg::BlobWant&) const { return Domain::ImageBlobs; }
  Domain operator()(const engine::Msg::BlobHave&) const { return Domain::ImageBlobs; }
  Domain operator()(const engine::Msg::BlobPull&) const { return Domain::ImageBlobs; }
  Domain operator()(const engine::Msg::BlobDeny&) const { return Domain::ImageBlobs; }
  Domain operator()(const engine::Msg::BlobChunk&) const { return Domain::ImageBlobs; }
};

}  // namespace

Domain domain_of(const engine::Msg& msg) { return std::visit(DomainOfBody{}, msg.body); }

}  // namespace quorvel::sync::crypto
