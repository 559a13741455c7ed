/*
 * Runs a private PulseAudio or PipeWire server with a null sink named qv, and points clients at
 * it. The constructor makes a temporary directory for sockets, configuration and logs, starts a
 * D-Bus daemon for PipeWire, spawns the servers and waits until pactl reports the sink as default.
 * Server processes get their environment from ServerEnv, clients from ClientEnv, and both lead
 * into that directory. The remaining methods query or restart the servers and read their threads'
 * scheduling from /proc.
 */
#include "tests/support/SoundServer.h"

#include <SDL.h>
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// A server on a loaded machine may take seconds to come up; a broken one never does.
constexpr auto kReadyCap = std::chrono::seconds(20);
constexpr auto kReadyPoll = std::chrono::milliseconds(50);

// The null sink, made by pipewire itself; WirePlumber links SDL's stream to it as the default.
constexpr const char *kPipeWireSink = R"(context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "qv"
      node.description = "qv null sink"
      media.class      = "Audio/Sink"
      audio.format     = "F32"
      audio.rate       = 48000
      audio.channels   = 2
      audio.position   = [ FL FR ]
      object.linger    = true
      session.suspend-timeout-seconds = SUSPEND
    }
  }
]
)";

// WirePlumber's Bluetooth monitor stays off: the tests need no Bluetooth, and it wants
// systemd-logind, without which (a container, a chroot) WirePlumber exits at start. Nor may it
// take the machine's own sound cards, MIDI ports and cameras: on a learner's desktop the tests
// would then play on the real card, and hold devices the desktop's own server uses.
// WirePlumber 0.4 reads Lua; 0.5 reads only SPA-JSON fragments (and warns of Lua it finds).
constexpr const char *kWirePlumber04NoBluetooth = "bluez_monitor.enabled = false\n";
constexpr const char *kWirePlumber04NoDevices =
    "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";
constexpr const char *kWirePlumber05NoDevices = R"(wireplumber.profiles = {
  main = {
    hardware.audio = disabled
    hardware.bluetooth = disabled
    hardware.video-capture = disabled
    monitor.alsa = disabled
    monitor.alsa-midi = disabled
    monitor.bluez = disabled
    monitor.bluez-midi = disabled
    monitor.v4l2 = disabled
    monitor.libcamera = disabled
    support.logind = disabled
    monitor.bluez.seat-monitoring = disabled
  }
}
)";

std::string MakeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-sound-XXXXXX").string();
  // mkdtemp replaces the six X's in the string itself, so tmpl holds the real path from here on.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  for (const char *sub : {"home", "run", "config/pipewire/pipewire.conf.d",
                          "config/wireplumber/bluetooth.lua.d", "config/wireplumber/main.lua.d",
                          "config/wireplumber/wireplumber.conf.d"})
    std::filesystem::create_directories(tmpl + "/" + sub);
  // The runtime directory is meant to be its owner's alone; the XDG rules ask for mode 0700.
  chmod((tmpl + "/run").c_str(), 0700);
  return tmpl;
}

// True when a server listens on the unix socket at `path`. The file alone says nothing: a
// killed server leaves its socket behind, refusing connections until the next one binds anew.
bool Listening(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path leaves no room for the closing zero, which the zeroed struct
  // otherwise supplies. Such a path counts as not listening.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A file that does not exist reads as empty text, which Logs and ThreadsOf rely on.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

const char *SoundServer::Name(Kind kind) {
  return kind == Kind::PulseAudio ? "PulseAudio" : "PipeWire";
}

std::string SoundServer::WirePlumberVersion() {
  // Run once per process and kept. If the lambda throws, the static stays unset and the next call
  // tries again.
  static const std::string version = [] {
    const std::string about = RunCapture({"wireplumber", "--version"}, {});
    const std::string linked = "Linked with libwireplumber ";
    const size_t at = about.find(linked);
    if (at == std::string::npos)
      throw std::runtime_error("wireplumber --version names no version: " + about);
    const size_t from = at + linked.size();
    // Takes the word after the marker: "Linked with libwireplumber 0.4.17" gives "0.4.17".
    return about.substr(from, about.find_first_of(" \t\n", from) - from);
  }();
  return version;
}

bool SoundServer::WirePlumberReadsSpaJson() {
  const std::string v = WirePlumberVersion();
  // stoi stops at the first character that is no digit, so "0.5.2" gives 0 and 5, which reads
  // SPA-JSON, and "0.4.17" gives 0 and 4, which does not. A major version above 0 is enough by
  // itself.
  const int major = std::stoi(v), minor = std::stoi(v.substr(v.find('.') + 1));
  return major > 0 || minor >= 5;
}

const char *SoundServer::SdlDriver() const {
  return kind_ == Kind::PulseAudio ? "pulseaudio" : "pipewire";
}

SoundServer::SoundServer(Kind kind, Options options)
    : kind_(kind), options_(options), dir_(MakeDir()) {
  try {
    if (kind_ == Kind::PipeWire) {
      std::string conf = kPipeWireSink;
      // The placeholder is the only SUSPEND in capitals, 7 letters long. With suspend_after_s at 5
      // the line ends in "= 5".
      conf.replace(conf.find("SUSPEND"), 7, std::to_string(options_.suspend_after_s));
      std::ofstream(dir_ + "/config/pipewire/pipewire.conf.d/qv-null-sink.conf") << conf;
      if (WirePlumberReadsSpaJson()) {
        std::ofstream(dir_ + "/config/wireplumber/wireplumber.conf.d/60-qv-no-devices.conf")
            << kWirePlumber05NoDevices;
      } else {
        std::ofstream(dir_ + "/config/wireplumber/bluetooth.lua.d/60-qv-no-bluetooth.lua")
            << kWirePlumber04NoBluetooth;
        std::ofstream(dir_ + "/config/wireplumber/main.lua.d/60-qv-no-devices.lua")
            << kWirePlumber04NoDevices;
      }
      // The bus comes before the servers, whose environment names its socket.
      ChildProcess::Options o;
      o.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                "--address=unix:path=" + dir_ + "/bus"};
      o.env = ServerEnv();
      o.log = dir_ + "/dbus.log";
      dbus_ = ChildProcess(o);
    }
    Start();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the same clean-up is done here.
    // Processes go before the directory, which holds their sockets and logs; a failure to remove
    // it must not hide the first error.
    servers_.clear();
    dbus_.Kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

SoundServer::~SoundServer() {
  servers_.clear();
  dbus_.Kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> SoundServer::ServerEnv() const {
  return {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run",
          "XDG_CONFIG_HOME=" + dir_ + "/config", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ +
                                                     "/bus",
          // The servers' own logs stay short unless asked for.
          "PIPEWIRE_DEBUG=2", "WIREPLUMBER_DEBUG=2"};
}

ChildProcess SoundServer::Spawn(const std::vector<std::string> &argv, const std::string &log,
                                const std::vector<std::string> &env_changes) const {
  ChildProcess::Options o;
  o.argv = argv;
  o.env = ServerEnv();
  for (const std::string &change : env_changes) {
    // The name keeps its '=', so PIPEWIRE_DEBUG= cannot match a longer name that starts the same
    // way. A change only replaces an entry of ServerEnv; a name not found there is dropped.
    const std::string name = change.substr(0, change.find('=') + 1);
    for (std::string &e : o.env)
      if (e.rfind(name, 0) == 0) e = change;
  }
  // Leftovers of the caller's own session must not point the servers elsewhere.
  o.unset = {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY",
             "WAYLAND_DISPLAY", "SDL_AUDIODRIVER"};
  o.log = dir_ + "/" + log;
  o.cwd = dir_;
  return ChildProcess(o);
}

void SoundServer::Start() {
  if (kind_ == Kind::PulseAudio)
    StartPulseAudio();
  else
    StartPipeWire();
  WaitReady();
}

void SoundServer::StartPulseAudio() {
  // With -n PulseAudio skips its default script, so only the modules named here are loaded and no
  // real card is opened. The idle time of -1 keeps it running while no client is connected.
  std::vector<std::string> argv = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
      "--system=false", "--disallow-exit",
      "--load=module-null-sink sink_name=qv format=float32le rate=48000 channels=2",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native",
      "--load=module-always-sink"};
  // PulseAudio suspends an idle sink only through this module, so with 0 or less the sink is never
  // suspended for being idle.
  if (options_.suspend_after_s > 0)
    argv.push_back("--load=module-suspend-on-idle timeout=" +
                   std::to_string(options_.suspend_after_s));
  servers_.push_back(Spawn(argv, "pulseaudio.log"));
}

void SoundServer::StartPipeWire() {
  servers_.push_back(Spawn({"pipewire"}, "pipewire.log"));
  // WirePlumber and pipewire-pulse give up at once when pipewire does not answer yet.
  const std::string socket = dir_ + "/run/pipewire-0";
  const auto end = std::chrono::steady_clock::now() + kReadyCap;
  while (!Listening(socket)) {
    // Checking the process too makes a pipewire that died fail at once, with its log, rather than
    // after the full 20 s.
    if (!servers_.back().Running() || std::chrono::steady_clock::now() > end)
      throw std::runtime_error("pipewire did not start:\n" + Logs());
    std::this_thread::sleep_for(kReadyPoll);
  }
  // Must stay second in servers_: RunsRaised skips index 1 as WirePlumber.
  servers_.push_back(Spawn({"wireplumber"}, "wireplumber.log"));
  // Its log tells when a client's stream ran dry (UNDERFLOW): the sound came late to the
  // server, not lost in it.
  servers_.push_back(Spawn({"pipewire-pulse"}, "pipewire-pulse.log",
                           {"PIPEWIRE_DEBUG=2,mod.protocol-pulse:3"}));
}

// Asks through pactl, so an answer shows that the Pulse protocol works as well as that the sink is
// there. For PipeWire this covers pipewire-pulse and the default that WirePlumber sets. A server
// that exits ends the wait early.
void SoundServer::WaitReady() {
  const auto end = std::chrono::steady_clock::now() + kReadyCap;
  for (;;) {
    for (auto &s : servers_)
      if (!s.Running())
        throw std::runtime_error(std::string(Name()) + " exited while starting:\n" + Logs());
    bool ok = false;
    const std::string info = RunCapture({"pactl", "info"}, ClientEnv(), &ok);
    // The line break is part of the match, so a sink whose name merely begins with qv is not
    // accepted.
    if (ok && info.find("Default Sink: qv\n") != std::string::npos) return;
    if (std::chrono::steady_clock::now() > end)
      throw std::runtime_error(std::string(Name()) + " has no sink qv after " +
                               std::to_string(kReadyCap.count()) + " s:\n" + info + "\n" +
                               Logs());
    std::this_thread::sleep_for(kReadyPoll);
  }
}

std::string SoundServer::PulseServer() const {
  return kind_ == Kind::PulseAudio ? "unix:" + dir_ + "/native"
                                   : "unix:" + dir_ + "/run/pulse/native";
}

std::vector<std::string> SoundServer::ClientEnv() const {
  std::vector<std::string> env = {std::string("SDL_AUDIODRIVER=") + SdlDriver(),
                                  "PULSE_SERVER=" + PulseServer()};
  // The full socket path lets clients find this pipewire while their own XDG_RUNTIME_DIR stays as
  // it is.
  if (kind_ == Kind::PipeWire) env.push_back("PIPEWIRE_REMOTE=" + dir_ + "/run/pipewire-0");
  return env;
}

void SoundServer::UseForSdl() const {
  // Changes the environment of the test process itself, and nothing here puts it back. Splitting
  // at the first '=' leaves any later one in the value.
  for (const std::string &e : ClientEnv()) {
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  // SDL chooses its driver when audio starts, so a running subsystem would stay with the earlier
  // one.
  if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SoundServer::UseForSdlThroughPulse() const {
  UseForSdl();
  // Has to follow UseForSdl, which sets the server's own driver. PULSE_SERVER already names the
  // right socket, so on PipeWire the sound goes through pipewire-pulse.
  setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
}

std::string SoundServer::Pactl(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool ok = false;
  std::string out = RunCapture(argv, ClientEnv(), &ok);
  if (!ok) throw std::runtime_error("pactl failed: " + out);
  return out;
}

// Gives an empty string when pactl fails or lists no such sink, so WaitSinkState can go on polling
// while a server is away.
std::string SoundServer::SinkState() const {
  bool ok = false;
  const std::string out = RunCapture({"pactl", "list", "short", "sinks"}, ClientEnv(), &ok);
  if (!ok) return "";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, driver, spec1, spec2, spec3, state;
    // The sample format takes three words, as in "0 qv module-null-sink.c float32le 2ch 48000Hz
    // IDLE", so the state is the seventh.
    fields >> index >> name >> driver >> spec1 >> spec2 >> spec3 >> state;
    if (name == kSink) return state;
  }
  return "";
}

bool SoundServer::WaitSinkState(const std::string &state, std::chrono::milliseconds cap) const {
  const auto end = std::chrono::steady_clock::now() + cap;
  for (;;) {
    // Looks before it checks the time, so even a cap of 0 gets one try.
    if (SinkState() == state) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kReadyPoll);
  }
}

std::vector<pid_t> SoundServer::ServerPids() const {
  std::vector<pid_t> pids;
  for (const auto &s : servers_) pids.push_back(s.Pid());
  return pids;
}

// Asks for at least one raised thread in each server that handles sound, not for all of its
// threads. With no server, as after Kill, the answer is false.
bool SoundServer::RunsRaised() const {
  for (size_t i = 0; i < servers_.size(); ++i) {
    // WirePlumber (the second of PipeWire's) only links streams.
    if (kind_ == Kind::PipeWire && i == 1) continue;
    const auto threads = ThreadsOf(servers_[i].Pid());
    if (std::none_of(threads.begin(), threads.end(),
                     [](const ThreadPriority &t) { return t.Raised(); }))
      return false;
  }
  return !servers_.empty();
}

bool ThreadPriority::Raised() const {
  // A lower nice value means more processor time, so -11 counts as raised and 0 does not; the two
  // real-time policies count whatever the nice value.
  return nice < 0 || policy == SCHED_FIFO || policy == SCHED_RR;
}

// A process that is gone has no task directory and gives an empty list. Threads may also end while
// the list is read: their stat text is then empty and they are skipped.
std::vector<ThreadPriority> ThreadsOf(pid_t pid) {
  std::vector<ThreadPriority> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  DIR *tasks = opendir(dir.c_str());
  if (!tasks) return threads;
  while (dirent *task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string stat = ReadFile(dir + task->d_name + "/stat");
    // The name is in parentheses and may hold anything; the fields after it start at the
    // third (state): nice is the 19th, policy the 41st.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    const std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    // Field n of the line sits at f[n - 3], so nice is f[16] and policy f[38]. Reaching the 41st
    // field takes 39 entries.
    if (f.size() < 41 - 2) continue;
    // Linux sets SCHED_RESET_ON_FORK as an extra bit in this result. It returns -1 for a thread
    // that has just ended, and the flag is then false.
    const int scheduler = sched_getscheduler(std::stoi(task->d_name));
    threads.push_back({stat.substr(open + 1, close - open - 1), std::stoi(f[19 - 3]),
                       std::stoi(f[41 - 3]), scheduler >= 0 && (scheduler & SCHED_RESET_ON_FORK)});
  }
  closedir(tasks);
  return threads;
}

// Leaves the directory and the D-Bus daemon alone, so Restart brings the servers back at the same
// socket paths and what ClientEnv gave out before still holds. Process ids from ServerPids do not.
void SoundServer::Kill() {
  servers_.clear();
}

void SoundServer::Restart() {
  servers_.clear();
  Start();
}

// Tries the logs of both kinds; those that were never written read as empty and are left out.
std::string SoundServer::Logs() const {
  std::string out;
  for (const char *log :
       {"pulseaudio.log", "pipewire.log", "wireplumber.log", "pipewire-pulse.log", "dbus.log"}) {
    const std::string text = ReadFile(dir_ + "/" + log);
    if (!text.empty()) out += std::string("== ") + log + "\n" + text;
  }
  return out;
}
