// Several machines over one GlusterFS volume, in network namespaces this
// test process makes: three file servers (192.0.2.21-23), each glusterd
// with a brick under the test's directory and its own /run,
// /var/lib/glusterd and /var/log/glusterfs; three receivers' hosts
// (192.0.2.11-13), each with a FUSE mount of the replica-3 volume; the
// machine in front, this process's own namespace, on whose bridge they
// all hang and into which contrib/spread-across-hosts.nft is loaded as it
// is; and the senders' machine (198.51.100.2), joined to it by a veth pair.
// Making it needs root and the Debian packages named by
// gluster_site_unavailable(); a test that cannot have it skips, saying why.
#pragma once

#include "namespaces.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

constexpr char gluster_front_address[] = "198.51.100.1";
constexpr std::size_t gluster_host_count = 3;

// Why the site cannot be made here, or "" when it can.
std::string gluster_site_unavailable();

struct gluster_site {
    fs::path dir;  // bricks, daemons' directories, mounts, logs
    network_namespaces nets;
    std::string senders;               // the senders' machine
    std::vector<std::string> hosts;    // the receivers' machines
    std::vector<std::string> servers;  // the file servers' machines
    std::vector<fs::path> mounts;      // hosts[i]'s mount of the volume
    std::vector<pid_t> clients;        // the FUSE clients, one a mount
    std::vector<pid_t> daemons;        // each glusterd's PID namespace
    double set_up_seconds = 0;

    gluster_site() = default;
    gluster_site(const gluster_site&) = delete;
    gluster_site& operator=(const gluster_site&) = delete;
    // Unmounts, ends every process the site started (each glusterd's PID
    // namespace with all its bricks and helpers), and removes the machines;
    // every wait bounded.
    ~gluster_site();
};

// Builds the machines and the volume with these options (name, value)
// set before it starts, and mounts it on every host; false on failure,
// which is reported. This process moves into network and mount namespaces
// of its own first, so that nothing it makes outlives it.
bool stand_up(gluster_site* site, const fs::path& dir,
              const std::vector<std::pair<std::string, std::string>>& volume_options);

// Limits what the senders' machine sends to rate (tc's words: "80mbit"),
// so that transfers last long enough to be cut short.
bool limit_senders(const gluster_site& site, const std::string& rate);

// Drops every packet between hosts[i] and the file servers on the bridge
// between them (in the front machine, this process's namespace), as a
// cable pulled would; the front still reaches the host.
bool cut_off_from_servers(std::size_t i);

// Runs a command of the gluster CLI against the first server; its exit
// status, and what it wrote in *output.
int gluster(const gluster_site& site, const std::vector<std::string>& args,
            std::string* output = nullptr);
