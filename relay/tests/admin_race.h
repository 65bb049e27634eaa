// A race of two admins of one account, for the scenarios on one relay and
// on two nodes: in each round the admin a takes the admin right of b while
// b removes a third device c. Whatever the order the two requests reach
// the store in, b's removal may be carried out only while b is still an
// admin: either it goes first (and then the demotion), or it is refused
// "not_admin" and c stays. A removal carried out after the demotion is the
// fault, and the pushed rosters show it: one that lists b as no admin with
// c still in it comes from a demotion that committed before the removal.
//
// The steps fail the current test (GTest) and say what came instead.
#pragma once

#include <string>

namespace quorvel::relay::testing {

struct AdminRaceTally {
  int removed_first = 0;  // b's removal went through, before the demotion
  int refused = 0;        // b's removal was refused "not_admin"
};

// Creates an account on `url_a` whose admin a stays there, registers b
// (signed in on `url_b`) and, before each round, makes b an admin again and
// registers a new c when the last one was removed. The rounds take turns:
// a's request sent first, b's sent first, and b's sent only once a has had
// its answer (which must then be refused).
AdminRaceTally race_demotion_against_removal(const std::string& url_a, const std::string& url_b,
                                             int rounds);

}  // namespace quorvel::relay::testing
