#include "ssh/ssh.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/codec.hpp"
#include "common/hostport.hpp"

namespace velk::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// libssh sleeps in poll at most this long between checks of the command's time limit.
constexpr int kPollSliceMs = 50;
constexpr size_t kWriteChunk = 32 * 1024;
// A server that keeps asking keyboard-interactive questions is not going to accept us.
constexpr int kMaxInteractiveRounds = 8;
// How long a killed command may take to be reported gone.
constexpr std::chrono::milliseconds kReapTimeout{2000};

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct ChannelFree {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

// Call it right after the failure: the text lives in the session and a later libssh call may
// replace it.
Error sessionError(ssh_session s, std::string_view what) {
  return Error("ssh: " + std::string(what) + ": " + ssh_get_error(s));
}

// libssh takes microseconds. The floor of 1 ms matters in Exec, whose time left can be zero or
// negative by the time it gets here.
void setTimeout(ssh_session s, std::chrono::milliseconds d) {
  long usec = static_cast<long>(std::max<int64_t>(d.count(), 1) * 1000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

bool authPassword(ssh_session s, const std::string& password) {
  return ssh_userauth_password(s, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
}

// Gives the password to every prompt of a round; a round without prompts is still answered by the
// next kbdint call. Success must come within kMaxInteractiveRounds.
bool authInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxInteractiveRounds; ++round) {
    const int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
        return false;
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc == SSH_AUTH_SUCCESS;
}

// The address the socket is connected to, in canonical text; empty when unknown.
std::string peerAddress(socket_t fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd == SSH_INVALID_SOCKET || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return {};
  }
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IP::FromV4(b).String();
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IP::FromV6(b).String();  // an IPv4-mapped address prints as IPv4
  }
  return {};
}

}  // namespace

// A 32-byte digest encodes to 44 characters, the last one padding, so 43 follow the prefix.
std::string FingerprintOfDigest(std::string_view digest) {
  std::string b64 = Base64Std(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

struct Connection::Impl {
  SessionPtr session;
  std::chrono::milliseconds timeout;
};

Connection::Connection(Private, std::unique_ptr<Impl> impl, std::string fingerprint)
    : impl_(std::move(impl)), fingerprint_(std::move(fingerprint)) {}

// Defined here because unique_ptr can delete Impl only where the type is complete.
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::Connect(const ConnectOptions& opt) {
  SessionPtr s(ssh_new());
  if (!s) return Fail("ssh: out of memory");
  ssh_session ss = s.get();
  const int port = opt.port;
  // Nothing from ~/.ssh: no config file, no known_hosts, no keys or agent; the caller pins.
  const int off = 0;
  ssh_options_set(ss, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(ss, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ss, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ss, SSH_OPTIONS_PUBKEY_AUTH, &off);
  ssh_options_set(ss, SSH_OPTIONS_GSSAPI_AUTH, &off);
  if (ssh_options_set(ss, SSH_OPTIONS_HOST, opt.host.c_str()) < 0 ||
      ssh_options_set(ss, SSH_OPTIONS_PORT, &port) < 0 ||
      ssh_options_set(ss, SSH_OPTIONS_USER, opt.user.c_str()) < 0) {
    return Fail(sessionError(ss, "options"));
  }
  setTimeout(ss, opt.timeout);

  if (ssh_connect(ss) != SSH_OK) return Fail(sessionError(ss, "connect"));

  std::string fingerprint;
  {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(ss, &raw) != SSH_OK) return Fail(sessionError(ss, "host key"));
    std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) {
      return Fail(sessionError(ss, "host key"));
    }
    fingerprint = FingerprintOfDigest(std::string_view(reinterpret_cast<const char*>(hash), len));
    ssh_clean_pubkey_hash(&hash);
  }
  if (opt.checkHostKey) {
    if (auto st = opt.checkHostKey(fingerprint, peerAddress(ssh_get_fd(ss))); !st) {
      return Fail(st.error());
    }
  }

  // "none" first: it tells which methods the server offers, and some servers need no more.
  int rc = ssh_userauth_none(ss, nullptr);
  if (rc == SSH_AUTH_ERROR) return Fail(sessionError(ss, "authenticate"));
  bool ok = rc == SSH_AUTH_SUCCESS;
  std::string attempted = "none";
  if (!ok) {
    const int methods = ssh_userauth_list(ss, nullptr);
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
      attempted += " password";
      ok = authPassword(ss, opt.password);
    }
    if (!ok && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
      attempted += " keyboard-interactive";
      ok = authInteractive(ss, opt.password);
    }
  }
  if (!ok) {
    return Fail(std::string(kErrUnableToAuthenticate) + ", attempted methods [" + attempted +
                "], no supported methods remain");
  }
  auto impl = std::make_unique<Impl>(Impl{std::move(s), opt.timeout});
  return std::make_unique<Connection>(Private{}, std::move(impl), std::move(fingerprint));
}

namespace {

struct SignalSeen {
  std::string name;
};

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  static_cast<SignalSeen*>(user)->name = signal != nullptr ? signal : "";
}

// Kills the remote command and waits briefly for the server to report its end: a report
// arriving after the channel is gone could land on the next channel given the same number.
void killAndReap(ssh_session s, ssh_channel ch, std::chrono::milliseconds normal) {
  ssh_channel_request_send_signal(ch, "KILL");
  setTimeout(s, kReapTimeout);
  // The status is ignored: the call is made for its wait, which kReapTimeout bounds.
  ssh_channel_get_exit_status(ch);
  setTimeout(s, normal);
}

// Keeps the first `limit` bytes; tells whether anything was dropped.
bool appendHead(std::string& out, const char* data, int n, size_t limit) {
  const size_t room = limit - std::min(out.size(), limit);
  out.append(data, std::min(room, static_cast<size_t>(n)));
  return static_cast<size_t>(n) > room;
}

// Keeps the last `limit` bytes.
void appendTail(std::string& out, const char* data, int n, size_t limit) {
  out.append(data, static_cast<size_t>(n));
  if (out.size() > limit) out.erase(0, out.size() - limit);
}

}  // namespace

ExecOutcome Connection::Exec(std::string_view command, std::optional<std::string_view> input,
                             std::chrono::milliseconds timeout, size_t outLimit) {
  ExecOutcome r;
  ssh_session ss = impl_->session.get();
  const auto deadline = Clock::now() + timeout;
  ChannelPtr ch(ssh_channel_new(ss));
  if (!ch) {
    r.transport = sessionError(ss, "new channel");
    return r;
  }
  SignalSeen seen;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &seen;
  cb.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(ch.get(), &cb);

  const std::string cmd(command);
  if (ssh_channel_open_session(ch.get()) != SSH_OK) {
    r.transport = sessionError(ss, "open session");
    return r;
  }
  if (ssh_channel_request_exec(ch.get(), cmd.c_str()) != SSH_OK) {
    r.transport = sessionError(ss, "exec");
    return r;
  }

  std::string_view pending = input.value_or(std::string_view());
  bool eofSent = false;
  std::optional<Error> writeError;
  auto sendEOF = [&] {
    if (!eofSent && pending.empty()) {
      ssh_channel_send_eof(ch.get());
      eofSent = true;
    }
  };
  sendEOF();
  char buf[16384];
  for (;;) {
    if (Clock::now() >= deadline) {
      killAndReap(ss, ch.get(), impl_->timeout);
      r.timedOut = true;
      return r;
    }
    bool progress = false;
    if (!eofSent) {
      const uint32_t window = ssh_channel_window_size(ch.get());
      if (window > 0) {
        const size_t n = std::min({pending.size(), kWriteChunk, static_cast<size_t>(window)});
        const int w = ssh_channel_write(ch.get(), pending.data(), static_cast<uint32_t>(n));
        if (w == SSH_ERROR) {
          // Most often the command stopped reading (a full disk, say) and what it says about
          // why is still to come; a broken session shows on the reads.
          writeError = sessionError(ss, "write");
          pending = {};
          eofSent = true;
          continue;
        }
        pending.remove_prefix(static_cast<size_t>(w));
        progress = w > 0;
        sendEOF();
      }
    }
    for (int stream = 0; stream < 2; ++stream) {
      const int n = ssh_channel_read_nonblocking(ch.get(), buf, sizeof buf, stream);
      if (n == SSH_ERROR) {
        r.transport = sessionError(ss, "read");
        return r;
      }
      if (n > 0) {
        if (stream == 0) {
          r.outCut = appendHead(r.out, buf, n, outLimit) || r.outCut;
        } else {
          appendTail(r.err, buf, n, kErrorLimit);
        }
        progress = true;
      }
    }
    if (progress) continue;
    if (ssh_channel_is_eof(ch.get()) || ssh_channel_is_closed(ch.get())) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int slice = static_cast<int>(std::clamp<int64_t>(left, 1, kPollSliceMs));
    if (ssh_channel_poll_timeout(ch.get(), slice, 0) == SSH_ERROR) {
      r.transport = sessionError(ss, "read");
      return r;
    }
  }
  // The exit status follows the end of output; wait for it no longer than the time left.
  setTimeout(ss, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  const int status = ssh_channel_get_exit_status(ch.get());
  setTimeout(ss, impl_->timeout);
  if (!seen.name.empty()) {
    r.exitSignal = seen.name;
  } else if (status >= 0) {
    r.exitStatus = status;
  } else if (Clock::now() >= deadline) {
    killAndReap(ss, ch.get(), impl_->timeout);
    r.timedOut = true;
  } else {
    r.transport = writeError ? *writeError : Error("ssh: the command ended without an exit status");
  }
  return r;
}

}  // namespace velk::ssh
