// The names that the peer message's CBOR form uses for its variants and
// fields, shared by its writer and its reader. On the wire: never change
// a name or the order of a list.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvel::sync::engine::msg_wire {

// Indexed like Msg::Body's alternatives.
inline constexpr std::array<std::string_view, 8> kVariantNames = {
    "Ops", "Hello", "Want", "BlobWant", "BlobHave", "BlobPull", "BlobDeny", "BlobChunk"};

// The fields of each variant, in declaration order (the writer's key order
// and the order of the array form).
inline constexpr std::array<std::string_view, 2> kOpsFields = {"origin", "ops"};
inline constexpr std::array<std::string_view, 3> kHelloFields = {"watermarks", "lan", "caps"};
inline constexpr std::array<std::string_view, 2> kWantFields = {"origin", "from_seq"};
inline constexpr std::array<std::string_view, 1> kImageFields = {"image_id"};
inline constexpr std::array<std::string_view, 2> kTransferFields = {"image_id", "transfer"};
inline constexpr std::array<std::string_view, 5> kChunkFields = {"image_id", "transfer", "idx",
                                                                 "last", "data"};

}  // namespace quorvel::sync::engine::msg_wire
