#include "panel/QtHelperApp.h"

#include <QApplication>
#include <QGuiApplication>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>

#include "BrevantoFonts.h"
#include "core/app/HelperApp.h"
#include "core/app/HelperDelegate.h"
#include "core/app/StatusItemController.h"
#include "core/log/Log.h"
#include "link/LogSafe.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto {

namespace {

// The first line with something on it.
std::string firstLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::optional<std::string> displayProblem(int argc, char** argv, int timeoutSeconds) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;  // cannot tell: try the real thing
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        // Qt's complaints go to the parent; everything else of the child is thrown away.
        ::dup2(pipeFds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        int childArgc = argc;
        QGuiApplication probe(childArgc, argv);
        ::_exit(0);
    }
    ::close(pipeFds[1]);

    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd entry{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child has ended (or closed its side)
        if (said.size() < 65536) said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return "the display did not answer within " + std::to_string(timeoutSeconds) + " s";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    std::string reason = firstLine(said);
    if (reason.empty()) {
        reason = WIFSIGNALED(status) ? "Qt ended with signal " + std::to_string(WTERMSIG(status))
                                     : "Qt ended with status " + std::to_string(WEXITSTATUS(status));
    }
    return logSafe(reason);
}

void runWithPanel(int& argc, char** argv) {
    // Never destroyed: the process ends through exitProcess with everything in place.
    auto* application = new QApplication(argc, argv);
    // The application object sets the locale from the environment; numbers in log lines and
    // the settings file keep a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    // An accessory: no main window, and closing the panel never ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    auto loop = QtMainLoop::create();
    HelperDelegate::Hooks hooks;
    hooks.registerFonts = [] { BrevantoFonts::registerFonts(); };
    hooks.makeStatusItem = [loop](const std::shared_ptr<HelperModel>& model) {
        return StatusItemController::create(model, std::make_shared<QtStatusItem>(model, loop));
    };

    std::shared_ptr<HelperDelegate> delegate;
    {
        CurrentExecutorScope onMain(loop.get());
        delegate = HelperDelegate::create([&] { return std::make_shared<HelperModel>(HelperApp::environment(loop)); },
                                          std::move(hooks));
    }
    QObject::connect(application, &QCoreApplication::aboutToQuit, [loop, delegate] {
        loop->runHere([&] { delegate->applicationWillTerminate(); });
    });
    loop->post([delegate] {
        delegate->applicationDidFinishLaunching();
        // Without a tray the helper would be invisible; the panel still opens by itself when
        // a phone asks to pair, so that a person can allow it.
        if (!QtStatusItem::trayAvailable()) {
            log("[helper] no system tray: the status item cannot be shown; the panel opens by itself "
                "when a phone asks to pair");
        }
    });
    QApplication::exec();
    exitProcess(0);
}

}  // namespace brevanto
