// Loopback HTTPS server for tests (see LoopbackHttps.h).
#include "support/LoopbackHttps.h"

#include "support/OwnedProcess.h"
#include "support/ToolRunner.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool MakeCertificates(const ScopedTempDir& dir, std::string& why) {
    {
        // The inner scope closes the stream, so the text is on disk before openssl reads it.
        std::ofstream ext(dir / "ext.cnf");
        ext << "subjectAltName=IP:127.0.0.1\n";
    }
    // The order matters: first a self-signed CA, then the server's key and request, then the CA's
    // signature on that request. The last step adds the address as a subjectAltName, which clients
    // check when they connect by IP.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir / "ca.key", "-out", dir / "ca.pem", "-days", "2", "-subj", "/CN=Quillfen Test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
         "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile", dir / "ext.cnf"},
    };
    for (const auto& args : steps) {
        std::string output;
        if (RunProgram("openssl", args, output) != 0) {
            why = "openssl failed: " + output;
            return false;
        }
    }
    return true;
}

} // namespace

// Each step that fails leaves its reason in why_ and returns with port_ at 0, so the later steps
// don't run.
LoopbackHttps::LoopbackHttps() {
    if (!HaveProgram("openssl")) {
        why_ = "openssl is not installed";
        return;
    }
    const std::string python = PythonProgram();
    // A name with a slash is taken as a path and not looked up; a bare name must be found as a
    // program.
    if (python.empty() || (python.find('/') == std::string::npos && !HaveProgram(python))) {
        why_ = "python3 is not installed";
        return;
    }
    if (!MakeCertificates(dir_, why_))
        return;
    std::filesystem::create_directories(dir_.path() / "files");
    const std::string script = TestToolPath("https_test_server.py");
    const std::string portFile = dir_ / "port";
    const std::string cert = dir_ / "server.pem", key = dir_ / "server.key", docroot = dir_ / "files";
    pid_ = StartOwnedProcess({python, script, cert, key, docroot, portFile}, CurrentEnvironment(), OwnedProcessIo{},
                             &why_);
    if (pid_ < 0)
        return;
    // Waits for a port number to appear in the file, up to 200 tries 50 ms apart, about 10
    // seconds. A file that is missing or still empty counts as not ready, and a server that has
    // exited ends the wait early.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
        std::ifstream in(portFile);
        if (!(in >> port_)) {
            port_ = 0;
            if (!OwnedProcessRunning(pid_)) {
                // The process is gone, so clearing the id keeps the destructor from signalling it.
                pid_ = -1;
                why_ = "the test server exited";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (port_ == 0)
        why_ = "the test server did not start";
}

LoopbackHttps::~LoopbackHttps() {
    // This also ends a server that started but gave no port in time, since its id is kept.
    if (pid_ > 0)
        EndOwnedProcess(pid_, SIGTERM);
}

std::string LoopbackHttps::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttps::PutFile(const std::string& name, const std::string& text) const {
    // Writes into the folder given to the server as its document root. A name with a subfolder
    // needs that folder to exist already.
    std::ofstream out(dir_.path() / "files" / name, std::ios::binary);
    out << text;
}

// The zeroed sin_port asks the kernel for a free port, which getsockname must read before the
// close. Nothing listens there afterwards, so connecting is refused unless another process takes
// the port. Returns 0 when binding or reading fails.
int ClosedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}
