// One running instance per data directory. A later launch hands its
// arguments and working directory to the running instance over a local
// socket in the data directory and ends; the running instance hears it as
// a second launch. The socket is open to this user only, and a peer of
// another user is turned away.
//
// Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QObject;

namespace quorvel::shell {

struct LaunchRequest {
  std::vector<std::string> args;  // the second process's arguments, its path first
  std::string cwd;
};

// True when an instance runs and took this launch: the caller ends with
// status 0. False when none answers (then this process is the instance).
bool hand_to_running_instance(const std::filesystem::path& socket, const LaunchRequest& launch);

// Serves later launches for the life of `parent`; each request reaches
// `on_launch` on the main thread. False (with a line on standard error)
// when the socket can't be opened: the program then runs without it.
bool serve_later_launches(const std::filesystem::path& socket, QObject* parent,
                          std::function<void(LaunchRequest)> on_launch);

// Stops serving later launches on `parent` and removes the socket, so a
// process started now (a relaunch) becomes the running instance itself.
// Nothing happens when none is served.
void stop_serving_later_launches(QObject* parent);

}  // namespace quorvel::shell
