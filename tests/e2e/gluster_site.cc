/*
 * Builds a small GlusterFS network on one Linux machine out of network namespaces, and takes it
 * down again. stand_up runs four stages in order: the machines with their rule set, the glusterd
 * daemons, the replicated volume, and one FUSE mount per host. The stages share gluster_site,
 * whose vectors are filled in host order, so that index i means the same host or server in later
 * stages and in the calls made during a test. A stage that fails ends the sequence, and the
 * destructor works from the mounts and pids recorded up to then.
 */
#include "gluster_site.h"

#include "child_process.h"
#include "receiver_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace {

constexpr long fuse_magic = 0x65735546;

// The last octet is the digit 2 and then i + 1, so index 0 ends in 21 and index 2 in 23; hosts end
// in 11 to 13. cut_off_from_servers names the servers as one range from first to last, so their
// addresses must stay consecutive, as they do while i + 1 has one digit.
std::string server_address(std::size_t i) { return "192.0.2.2" + std::to_string(i + 1); }
std::string host_address(std::size_t i) { return "192.0.2.1" + std::to_string(i + 1); }

// Starts argv with its output into log; its pid, or -1 (reported).
pid_t start_logged(const std::vector<std::string>& argv, const fs::path& log)
{
    // Close-on-exec keeps these two descriptors from staying open under their own numbers in
    // programs started later; the child gets its streams through plan.standard.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = -1;
    if (out >= 0 && in >= 0) {
        child_plan plan;
        plan.argv = argv;
        plan.standard[0] = in;
        plan.standard[1] = out;
        plan.standard[2] = out;
        pid = spawn_child(plan);
    }
    // Reported before the descriptors are closed, because close may overwrite errno.
    if (pid < 0)
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(errno);
    if (out >= 0)
        ::close(out);
    if (in >= 0)
        ::close(in);
    return pid;
}

// Kills pid and waits for it, at most limit; false when it did not end.
bool kill_and_wait(pid_t pid, std::chrono::milliseconds limit)
{
    // pid must be an unreaped child of this process. For another pid waitpid returns -1, which
    // never equals pid, and the wait runs to its limit and gives false.
    kill(pid, SIGKILL);
    int status = 0;
    return wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
}

// The children of process pid's threads.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> all;
    std::error_code ec;
    // The kernel lists children under the thread that created them, so every thread's list is
    // read. If the process is already gone, ec takes the error and the result is empty.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;)
            all.push_back(child);
    }
    return all;
}

pid_t first_child(pid_t pid)
{
    std::vector<pid_t> all = children_of(pid);
    return all.empty() ? -1 : all.front();
}

// A FUSE client leaves the helpers that mounted it unreaped, and they come
// to this process, a subreaper (stand_up): it reaps every child of its own
// that has ended. The receivers and commands it waits for are gone by then.
void reap_orphans()
{
    for (pid_t child : children_of(getpid())) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid_field, comm, state;
        stat >> pid_field >> comm >> state;
        int status = 0;
        // Z is the state of a child that has ended but has not been waited for. Children still
        // running are left alone.
        if (state == "Z")
            waitpid(child, &status, WNOHANG);
    }
}

// An existing directory with nothing mounted on it passes statfs too, with the type of the file
// system beneath, so only f_type tells whether the client has mounted yet. A failing statfs counts
// as not mounted, which lets mount_on_hosts poll this.
bool is_fuse_mount(const fs::path& dir)
{
    struct statfs s {};
    return statfs(dir.c_str(), &s) == 0 && s.f_type == fuse_magic;
}

// The front (this process's namespace), its bridge, the senders' machine
// and the six machines on the bridge; the rule set loaded as it is.
bool build_machines(gluster_site* site)
{
    const std::string ip = command_path("ip");
    // Comes before the first link is made: the interfaces, the forwarding switch and the nft rules
    // below all belong to the network namespace the process is in at that moment.
    if (!private_runtime_directory("/run/netns") || !enter_own_network_namespace())
        return false;
    site->senders = site->nets.add("senders");
    if (site->senders.empty())
        return false;
    // Each veth pair has one end here and the other created directly inside the machine's
    // namespace as eth0. No routes are added, so a machine reaches only its own /24 and the
    // senders see just the front.
    if (!run_all({{ip, "link", "add", "front0", "type", "veth", "peer", "name", "eth0", "netns",
                   site->senders},
                  {ip, "addr", "add", std::string(gluster_front_address) + "/24", "dev", "front0"},
                  {ip, "link", "set", "front0", "up"},
                  {ip, "-n", site->senders, "addr", "add", "198.51.100.2/24", "dev", "eth0"},
                  {ip, "-n", site->senders, "link", "set", "eth0", "up"},
                  {ip, "link", "add", "br0", "type", "bridge"},
                  {ip, "addr", "add", "192.0.2.1/24", "dev", "br0"},
                  {ip, "link", "set", "br0", "up"}}))
        return false;
    // Hosts come first, then servers. With three hosts, i = 4 gives n = 1: the machine server2,
    // whose address ends in 22, on port4. The port takes i rather than n because all ports share
    // the front's namespace and need distinct names.
    for (std::size_t i = 0; i < 2 * gluster_host_count; ++i) {
        const bool server = i >= gluster_host_count;
        const std::size_t n = server ? i - gluster_host_count : i;
        const std::string machine =
            site->nets.add((server ? "server" : "host") + std::to_string(n + 1));
        const std::string port = "port" + std::to_string(i);
        const std::string address = server ? server_address(n) : host_address(n);
        if (machine.empty() ||
            !run_all({{ip, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                       machine},
                      {ip, "link", "set", port, "master", "br0"},
                      {ip, "link", "set", port, "up"},
                      {ip, "-n", machine, "addr", "add", address + "/24", "dev", "eth0"},
                      {ip, "-n", machine, "link", "set", "eth0", "up"}}))
            return false;
        (server ? site->servers : site->hosts).push_back(machine);
    }
    write_file("/proc/sys/net/ipv4/ip_forward", "1");
    // Read back because that shows whether the kernel took the value; it answers with a newline
    // after the digit.
    if (read_file("/proc/sys/net/ipv4/ip_forward") != "1\n") {
        ADD_FAILURE() << "cannot turn on forwarding";
        return false;
    }
    return run_all(
        {{command_path("nft"), "-f", fs::path(FILERECV_CONTRIB_DIR) / "spread-across-hosts.nft"}});
}

fs::path server_dir(const gluster_site& site, std::size_t i)
{
    return site.dir / ("server" + std::to_string(i + 1));
}

// Each glusterd as the first process of a PID namespace of its own, in a
// mount namespace where its state, logs and runtime files are its own
// directories: when the test process dies, setpriv's parent-death signal
// ends unshare, and with it the namespace and every brick in it.
bool start_servers(gluster_site* site)
{
    for (std::size_t i = 0; i < gluster_host_count; ++i) {
        const fs::path d = server_dir(*site, i);
        for (const char* sub : {"lib", "log", "run", "brick"})
            fs::create_directories(d / sub);
        // The exec makes glusterd take the shell's place as process 1 of the PID namespace, which
        // the destructor relies on when it kills that process to end all the others. -N keeps it
        // in the foreground; if it went to the background, process 1 would exit and the namespace
        // would end with it.
        const std::string script = "mount --bind " + (d / "lib").string() +
                                   " /var/lib/glusterd && mount --bind " + (d / "log").string() +
                                   " /var/log/glusterfs && mount --bind " + (d / "run").string() +
                                   " /run && exec glusterd -N";
        std::vector<std::string> argv = in_network_namespace(site->servers[i]);
        argv.insert(argv.begin(), {command_path("setpriv"), "--pdeathsig", "KILL"});
        // --fork puts glusterd in a child of unshare, so the pid recorded below is the parent's,
        // not glusterd's. Private propagation keeps the bind mounts out of this process's own
        // mount tree.
        argv.insert(argv.end(),
                    {command_path("unshare"), "--pid", "--fork", "--kill-child", "--mount-proc",
                     "--propagation", "private", "/bin/sh", "-c", script});
        pid_t pid = start_logged(argv, d / "glusterd.out");
        if (pid < 0)
            return false;
        site->daemons.push_back(pid);
    }
    // Waiting starts only after all the daemons have been launched, so they come up side by side.
    // The daemon's /run is the bound directory, so its socket shows up here under run.
    for (std::size_t i = 0; i < gluster_host_count; ++i) {
        const fs::path socket = server_dir(*site, i) / "run" / "glusterd.socket";
        if (!wait_until([&] { return fs::exists(socket); }, 30s)) {
            ADD_FAILURE() << "glusterd " << i + 1 << " made no socket in 30 s: "
                          << read_file(server_dir(*site, i) / "glusterd.out");
            return false;
        }
    }
    return true;
}

bool gluster_ok(const gluster_site& site, const std::vector<std::string>& args)
{
    std::string output;
    if (gluster(site, args, &output) == 0)
        return true;
    std::string shown;
    for (const auto& a : args)
        shown += " " + a;
    ADD_FAILURE() << "gluster" << shown << ": " << output;
    return false;
}

bool make_volume(gluster_site* site,
                 const std::vector<std::pair<std::string, std::string>>& volume_options)
{
    // Starts at 1 because gluster() talks to server 0, which is already in its own pool.
    for (std::size_t i = 1; i < gluster_host_count; ++i) {
        if (!gluster_ok(*site, {"peer", "probe", server_address(i)}))
            return false;
    }
    // A probe can return before the peers are fully connected. The pool list has a row for the
    // local server too, so three servers need three matches. The search is case-sensitive, so
    // "Disconnected" is not counted.
    const bool connected = wait_until(
        [&] {
            std::string list;
            gluster(*site, {"pool", "list"}, &list);
            std::size_t count = 0;
            for (std::size_t at = list.find("Connected"); at != std::string::npos;
                 at = list.find("Connected", at + 1))
                ++count;
            return count == gluster_host_count;
        },
        30s);
    if (!connected) {
        ADD_FAILURE() << "the servers are not all connected within 30 s";
        return false;
    }
    // Bricks in the test's directory, on the root file system: "force".
    std::vector<std::string> create = {"volume", "create", "received", "replica",
                                       std::to_string(gluster_host_count)};
    // As many bricks as replicas make a single replica set, so every server holds a full copy of
    // each file.
    for (std::size_t i = 0; i < gluster_host_count; ++i)
        create.push_back(server_address(i) + ":" + (server_dir(*site, i) / "brick").string());
    create.push_back("force");
    if (!gluster_ok(*site, create))
        return false;
    // Set between create and start, so that the bricks and clients run with these options from the
    // beginning.
    for (const auto& [name, value] : volume_options) {
        if (!gluster_ok(*site, {"volume", "set", "received", name, value}))
            return false;
    }
    return gluster_ok(*site, {"volume", "start", "received"});
}

// One FUSE client on each host, mounted in this process's mount namespace
// (nsenter enters the host's network namespace only), in the foreground.
bool mount_on_hosts(gluster_site* site)
{
    for (std::size_t i = 0; i < gluster_host_count; ++i) {
        const fs::path mount_point = site->dir / ("host" + std::to_string(i + 1));
        fs::create_directories(mount_point);
        pid_t pid = start_logged(
            {command_path("setpriv"), "--pdeathsig", "KILL", command_path("nsenter"),
             "--net=/run/netns/" + site->hosts[i], command_path("glusterfs"), "-N",
             "--volfile-server=" + server_address(i), "--volfile-id=received",
             "--log-file=" + (site->dir / ("client" + std::to_string(i + 1) + ".log")).string(),
             mount_point.string()},
            site->dir / ("client" + std::to_string(i + 1) + ".out"));
        if (pid < 0)
            return false;
        // Recorded before the mount is known to have worked, so that the destructor also cleans up
        // after a client that never got that far.
        site->clients.push_back(pid);
        site->mounts.push_back(mount_point);
    }
    for (const auto& mount_point : site->mounts) {
        if (!wait_until([&] { return is_fuse_mount(mount_point); }, 30s)) {
            ADD_FAILURE() << mount_point << " not mounted within 30 s";
            return false;
        }
    }
    // Every client sees the others' files before the test begins.
    write_file(site->mounts[0] / "probe", "probe");
    for (const auto& mount_point : site->mounts) {
        if (!wait_until([&] { return read_file(mount_point / "probe") == "probe"; }, 30s)) {
            ADD_FAILURE() << mount_point << " does not show what another mount wrote";
            return false;
        }
    }
    fs::remove(site->mounts[0] / "probe");
    return true;
}

}  // namespace

std::string gluster_site_unavailable()
{
    // Worked out once per process and kept, so later tests get the same answer without probing
    // again. An empty string means the site can be built.
    static const std::string reason = [] {
        std::string reason = network_namespaces_unavailable();
        if (!reason.empty())
            return reason;
        for (const auto& [program, package] :
             std::vector<std::pair<std::string, std::string>>{{"glusterd", "glusterfs-server"},
                                                              {"gluster", "glusterfs-server"},
                                                              {"glusterfs", "glusterfs-client"},
                                                              {"nsenter", "util-linux"},
                                                              {"tc", "iproute2"}}) {
            if (command_path(program).empty())
                return program + " is not installed (Debian: " + package + ")";
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            return std::string("no /dev/fuse here: ") + std::strerror(errno);
        return std::string();
    }();
    return reason;
}

// Commands go to server 0 through its socket file, which is found by path, so there is no need to
// enter that server's namespace. Script mode answers the questions that commands such as stop
// would ask. Returns the command's status, 0 for success.
int gluster(const gluster_site& site, const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> argv = {
        command_path("gluster"),
        "--glusterd-sock=" + (server_dir(site, 0) / "run" / "glusterd.socket").string(),
        "--log-file=" + (site.dir / "cli.log").string(), "--mode=script"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, output, 60s);
}

bool stand_up(gluster_site* site, const fs::path& dir,
              const std::vector<std::pair<std::string, std::string>>& volume_options)
{
    const auto start = std::chrono::steady_clock::now();
    site->dir = dir;
    // Set before the first daemon starts: orphaned descendants then become children of this
    // process, where reap_orphans can find them, instead of going to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!build_machines(site) || !start_servers(site) || !make_volume(site, volume_options) ||
        !mount_on_hosts(site))
        return false;
    site->set_up_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}

// Shapes what leaves the senders' eth0, so all senders running at once share the rate. At 80mbit a
// 16 MiB file, about 134 Mbit, takes at least some 1.7 s, which leaves time to act in
// mid-transfer. Call it once per site: adding a second root qdisc fails.
bool limit_senders(const gluster_site& site, const std::string& rate)
{
    return run_all({{command_path("tc"), "-n", site.senders, "qdisc", "add", "dev", "eth0", "root",
                     "tbf", "rate", rate, "burst", "64kbit", "latency", "500ms"}});
}

bool cut_off_from_servers(std::size_t i)
{
    // On the front's bridge, between the ports: the host's own stack sees
    // nothing (a drop there would fail its sends at once, unlike a cable).
    const std::string nft = command_path("nft");
    const std::string host = host_address(i);
    const std::string servers = server_address(0) + "-" + server_address(gluster_host_count - 1);
    // Both directions are dropped, but only between this host and the servers. Traffic between the
    // front and the host is not forwarded from port to port, so the sender's connection stays up
    // and can still carry the receiver's answer.
    return run_all({{nft, "add", "table", "bridge", "cut"},
                    {nft, "add", "chain", "bridge", "cut", "forward",
                     "{ type filter hook forward priority 0; }"},
                    {nft, "add", "rule", "bridge", "cut", "forward", "ip", "saddr", host, "ip",
                     "daddr", servers, "drop"},
                    {nft, "add", "rule", "bridge", "cut", "forward", "ip", "saddr", servers, "ip",
                     "daddr", host, "drop"}});
}

gluster_site::~gluster_site()
{
    // Detached first, so that nothing new waits on a client that goes.
    for (const auto& mount_point : mounts) {
        // EINVAL means the directory is not a mount point, as when its client failed before
        // mounting.
        if (umount2(mount_point.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
            ADD_FAILURE() << "umount " << mount_point << ": " << std::strerror(errno);
    }
    for (pid_t pid : clients) {
        if (!kill_and_wait(pid, 10s))
            ADD_FAILURE() << "the FUSE client " << pid << " did not end within 10 s";
    }
    // glusterd is its namespace's first process: when it dies, the kernel
    // kills and reaps every other process in it before unshare, its
    // parent, sees it end and ends too.
    for (pid_t pid : daemons) {
        pid_t first = first_child(pid);
        // first_child gives -1 when there is no child, and kill with -1 would signal every process
        // it may, hence the check.
        if (first > 0)
            kill(first, SIGKILL);
        int status = 0;
        // 20 s for unshare to end by itself, then 5 s after killing it directly: the 25 s in the
        // message.
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s) &&
            !kill_and_wait(pid, 5s))
            ADD_FAILURE() << "glusterd's namespace under " << pid << " did not end within 25 s";
    }
    // Last, because it reaps whatever has ended: run earlier, it could take a client or daemon
    // that the loops above wait for by pid, and their waits would time out.
    reap_orphans();
}
