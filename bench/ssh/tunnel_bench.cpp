// Opens our SSH tunnel to 127.0.0.1:TARGET_PORT through the sshd at 127.0.0.1:SSH_PORT with a
// key, prints the local port on a line of its own, and keeps forwarding until stdin closes.
//   qv_ssh_tunnel_bench SSH_PORT USER KEY_FILE TARGET_PORT
#include <cstdio>
#include <iostream>
#include <string>

#include "ssh/session.h"
#include "ssh/tunnel.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc != 5) {
    std::cerr << "usage: qv_ssh_tunnel_bench SSH_PORT USER KEY_FILE TARGET_PORT\n";
    return 2;
  }
  metadata::SshTunnelConfig config;
  config.enabled = true;
  config.host = "127.0.0.1";
  config.port = static_cast<uint16_t>(std::stoi(argv[1]));
  config.username = argv[2];
  config.auth.value = metadata::SshAuthMethod::PrivateKey{argv[3]};
  auto tunnel = ssh::open_tunnel(
      config, std::nullopt,
      {ssh::ForwardTarget::Tcp{"127.0.0.1", static_cast<uint16_t>(std::stoi(argv[4]))}});
  if (!tunnel) {
    std::cerr << tunnel.error().message() << "\n";
    return 1;
  }
  std::cout << (*tunnel)->local_port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  tunnel->reset();
  ssh::shutdown_all_sessions();
  return 0;
}
