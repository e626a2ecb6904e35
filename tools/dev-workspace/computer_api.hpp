// The computer API of the development workspace: what a linked computer talks to
// (/api/computer/...) and the development routes (/dev/computer/...) that play the workspace's side
// by hand.
#pragma once

#include <httplib.h>
#include <memory>

namespace dev_workspace {

class ComputerApi {
 public:
  ComputerApi();
  ~ComputerApi();
  ComputerApi(const ComputerApi&) = delete;
  ComputerApi& operator=(const ComputerApi&) = delete;

  // Adds every route of the computer API and its development routes to the server.
  void add_routes(httplib::Server& server);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace dev_workspace
