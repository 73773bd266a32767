#include "app/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"
#include "app/deep_link.h"
#include "app/setup.h"
#include "commands/dispatcher.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "platform/gtk/gtk_app.h"
#include "platform/url_opener.h"

namespace morvex {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<GeneratedContext> context;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = generate_context(embedded_asset_map(), embedded_script_hashes());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Built on a thread of its own with a large stack, like the parse of a big
// configuration needs on some platforms; the thread ends before the loop.
GeneratedContext generate_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "gen-context");
  if (pthread_join(thread, nullptr) != 0) fatal("threads should not terminate unexpectedly");
  if (!job.context) {
    fatal("the generated context failed during its creation: " + job.failure);
  }
  return std::move(*job.context);
}

bool is_deep_link(std::string_view arg) {
  auto url = normalize_absolute_url(arg);
  if (!url) return false;
  constexpr std::string_view kScheme = "morvex:";
  return url->size() > kScheme.size() && url->compare(0, kScheme.size(), kScheme) == 0;
}

}  // namespace

int run_desktop(int argc, char** argv) {
  DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automation = true;
    } else if (is_deep_link(arg)) {
      options.start_urls.emplace_back(arg);
    }
  }

  CommandTable table;
  register_all_commands(table);

  GeneratedContext context = generate_context_on_thread();
  GeneratedContext for_setup = context;
  for_setup.assets.clear();

  DesktopHooks hooks;
  hooks.setup = [for_setup = std::move(for_setup)](App& app) { return setup_app(app, for_setup); };
  hooks.invoke = [table = std::move(table)](App& app, Invocation& call) {
    return invoke_handler(table, app, call);
  };
  hooks.open_url = [](const std::string& url) { return url_opener().open_url(url); };
  hooks.store_dir = data_dir() / "store";

  Result<int> code = run_gtk_app(std::move(context), std::move(hooks), std::move(options));
  // The threads that still hold the databases are never joined; their
  // logs are copied home and closed here, or they would outlive the app.
  close_all_databases();
  if (!code) fatal(code.error().starts_with("Failed to setup app: ")
                       ? code.error()
                       : "error while running the application: " + code.error());
  std::fflush(stderr);
  // Indexer and watcher threads never end on their own.
  std::_Exit(code.value());
}

}  // namespace morvex
