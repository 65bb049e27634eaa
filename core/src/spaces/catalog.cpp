/*
 * Turns the files found into validated descriptors, then compares them with one another. Discovery
 * fixes the order, each file is validated in turn, and the identity comparison comes last because
 * it needs the values of all spaces. The first error ends the load, so no partial catalogue comes
 * out.
 */
#include "spaces/catalog.h"

#include <fmt/format.h>

#include "spaces/discover.h"
#include "spaces/identity.h"

namespace quorvel::spaces {

Result<SpaceCatalog> SpaceCatalog::load(const std::filesystem::path& main_db,
                                        const std::optional<std::filesystem::path>& data_dir,
                                        std::optional<size_t> max_spaces) {
  QV_ASSIGN(std::vector<DiscoveredSpace> found, discover(main_db, data_dir, max_spaces));

  SpaceCatalog catalog;
  std::vector<SpaceIdentity> identities;
  for (const DiscoveredSpace& space : found) {
    QV_ASSIGN(SpaceDescriptor descriptor, read_descriptor(space.id, space.path));
    // Copied here because the descriptor is moved away just below.
    identities.push_back(
        {descriptor.id, descriptor.device_id, descriptor.account_id, descriptor.file_key});
    catalog.descriptors.push_back(std::move(descriptor));
  }

  std::map<std::string, Veto> vetoes = identity_vetoes(identities);
  for (const SpaceIdentity& space : identities) {
    // Either kind of veto fails the whole load, SyncConflict included.
    if (auto veto = vetoes.find(space.id); veto != vetoes.end()) {
      return fail(fmt::format("空间 {}:{}", space.id, veto->second.reason));
    }
  }
  return catalog;
}

}  // namespace quorvel::spaces
