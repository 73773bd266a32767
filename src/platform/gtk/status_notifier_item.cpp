/*
 * Serves the program's notification-area icon on the session bus as a StatusNotifierItem with a
 * dbusmenu menu, and falls back to a deprecated GtkStatusIcon when no watcher runs, the watcher
 * refuses the item, or it reports no host. Item::start exports the object and menu, subscribes to
 * host signals, then owns a per-process name and watches the watcher's name. Registration waits
 * until both the name is owned and a watcher is present. A generation counter, bumped by
 * forget_watcher, drops replies meant for an earlier watcher, and every state change ends in
 * update_shown.
 */
#include "platform/gtk/status_notifier_item.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "util/diagnostics.h"

namespace morvex {
namespace {

constexpr const char* kLog = "[tray] ";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// A watcher takes its bus name before its object exists: a registration
// refused for that reason is tried again, each time a little later.
constexpr int kMaxRegisterAttempts = 30;
// With these two, the retry delays run 100, 200, 400, 800, 1600 ms and then stay at 2000 ms, for
// at most 29 retries before the watcher's refusal is taken as final.
constexpr guint kFirstRetryMs = 100;
constexpr guint kLongestRetryMs = 2000;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An empty a(iiay), answered for every pixmap property this item does not fill.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The protocol's pixmaps are ARGB32 in network byte order.
GVariant* icon_pixmaps(const Icon& icon) {
  // Each RGBA pixel becomes A,R,G,B, so {10,20,30,255} is sent as {255,10,20,30}. Trailing bytes
  // past the last whole pixel stay zero.
  std::string argb(icon.rgba.size(), '\0');
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = static_cast<char>(icon.rgba[i + 3]);
    argb[i + 1] = static_cast<char>(icon.rgba[i]);
    argb[i + 2] = static_cast<char>(icon.rgba[i + 1]);
    argb[i + 3] = static_cast<char>(icon.rgba[i + 2]);
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  // The single pixmap has the icon's own size; no other sizes are offered.
  GVariant* one = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// All callbacks receive a raw `this`, so the object must stay at one address and outlive every
// source, subscription and pending call it has started.
class Item final : public StatusNotifierItem {
 public:
  Item(GDBusConnection* bus, StatusNotifierOptions options)
      : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr), options_(std::move(options)) {}

  // Releases in reverse dependency order: timers and signal subscriptions first, then the name
  // watch and ownership, then the exported object and menu, and the bus last, because every
  // earlier call still needs bus_. Ids of 0 mark what was never set up.
  ~Item() override {
    if (retry_ != 0) g_source_remove(retry_);
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // The object is exported before the name is owned, so a watcher that reacts to the registration
  // finds the item at kItemPath. Host signals are subscribed before the watcher can appear, so no
  // host change is missed. Without a bus, or when export fails, only the fallback icon is tried.
  void start() {
    if (bus_ == nullptr) {
      show_fallback();
      return;
    }
    if (!export_item()) {
      show_fallback();
      return;
    }
    export_menu();
    subscribe_to_host_changes();
    // The process id keeps names of separate instances apart on one bus.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          on_name_acquired, nullptr, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_watcher_appeared, on_watcher_vanished, this, nullptr);
  }

  bool shown() const override {
    // The item counts only once the watcher took it and reported a host. Otherwise the fallback
    // counts only while it is visible and some tray has embedded it.
    if (registered_ && host_registered_) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return fallback_ != nullptr && gtk_status_icon_get_visible(fallback_) &&
           gtk_status_icon_is_embedded(fallback_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 private:
  bool export_item() {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (info == nullptr) {
      log_line(kLog, error->message);
      g_error_free(error);
      return false;
    }
    // Static because GDBus keeps the pointer for as long as the object is registered; only method
    // calls and property reads are served, and there are no settable properties.
    static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, info->interfaces[0], &vtable, this,
                                                nullptr, &error);
    g_dbus_node_info_unref(info);
    if (object_ == 0) {
      log_line(kLog, std::string("cannot serve the tray item: ") + error->message);
      g_error_free(error);
      return false;
    }
    return true;
  }

  void export_menu() {
    menu_server_ = dbusmenu_server_new(kMenuPath);
    // Each entry becomes a child of an unnamed root. The root holds the children and the server
    // holds the root, so the local references are dropped right after use.
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& entry : options_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      // The entry's id rides on the menu item as object data, freed with the item, and menu_chosen
      // reads it back when that item is activated.
      g_object_set_data_full(G_OBJECT(item), "morvex-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer data) {
                         static_cast<Item*>(data)->menu_chosen(G_OBJECT(mi));
                       }),
                       this);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
  }

  void menu_chosen(GObject* item) {
    const char* id = static_cast<const char*>(g_object_get_data(item, "morvex-id"));
    // Items without the tag, and a missing on_menu handler, are ignored.
    if (id != nullptr && options_.on_menu) options_.on_menu(id);
  }

  void activate() {
    if (options_.on_activate) options_.on_activate();
  }

  // A reply belongs to the watcher that was there when the call was made.
  struct Pending {
    Item* item;
    uint64_t generation;
  };

  // Ends a call made with a Pending; whether the item still wants its
  // answer (no newer registration has begun since).
  static bool finish_call(GObject* source, GAsyncResult* result, gpointer data, Item** self, GVariant** reply,
                          GError** error) {
    auto* pending = static_cast<Pending*>(data);
    *self = pending->item;
    bool current = pending->generation == (*self)->generation_;
    delete pending;
    *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error);
    return current;
  }

  void register_with_watcher() {
    // Called from both on_name_acquired and on_watcher_appeared; whichever comes second actually
    // sends the call.
    if (!name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, on_registered, new Pending{this, generation_});
  }

  // Only errors that mean the watcher's object or name is not ready yet justify another attempt.
  // Any other domain or code is final.
  static bool worth_retrying(const GError* error) {
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        return true;
      default:
        return false;
    }
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    Item* self = nullptr;
    GError* error = nullptr;
    GVariant* reply = nullptr;
    bool current = finish_call(source, result, data, &self, &reply, &error);
    // The reply's contents are not needed, only whether it came.
    if (reply != nullptr) g_variant_unref(reply);
    if (!current) {
      if (error != nullptr) g_error_free(error);
      return;
    }
    if (reply == nullptr) {
      // attempts_ is counted per watcher. On the first failure it becomes 1, so the delay is 100
      // << 0 = 100 ms, and the sixth gives 100 << 5 = 3200 ms, capped at 2000.
      if (worth_retrying(error) && ++self->attempts_ < kMaxRegisterAttempts) {
        guint delay = kFirstRetryMs << std::min(self->attempts_ - 1, 5);
        self->retry_ = g_timeout_add(std::min(delay, kLongestRetryMs), on_retry, self);
      } else {
        log_line(kLog, std::string("the StatusNotifier watcher refused the icon: ") + error->message);
        // failed_ makes update_shown show the fallback until forget_watcher clears it when a
        // watcher appears or goes.
        self->failed_ = true;
        self->update_shown();
      }
      g_error_free(error);
      return;
    }
    self->registered_ = true;
    self->query_host();
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Item*>(data);
    // Cleared before re-registering: the source ends when this returns, so later code must not
    // remove it again.
    self->retry_ = 0;
    self->register_with_watcher();
    return G_SOURCE_REMOVE;
  }

  // Without a host that shows items, a registered item is seen by nobody.
  void query_host() {
    // The watcher's IsStatusNotifierHostRegistered property is read through
    // org.freedesktop.DBus.Properties.Get; GDBus checks that the reply has type (v).
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_host_reply, new Pending{this, generation_});
  }

  static void on_host_reply(GObject* source, GAsyncResult* result, gpointer data) {
    Item* self = nullptr;
    GError* error = nullptr;
    GVariant* reply = nullptr;
    bool current = finish_call(source, result, data, &self, &reply, &error);
    // A failed call or a value that is not a boolean counts as no host, which leaves the fallback
    // shown after a registration.
    bool host = false;
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    } else {
      log_line(kLog, std::string("cannot ask the StatusNotifier watcher for a host: ") + error->message);
      g_error_free(error);
    }
    // Stale replies have already been freed and logged above; only their effect on state is
    // dropped.
    if (!current) return;
    self->host_registered_ = host;
    self->update_shown();
  }

  void subscribe_to_host_changes() {
    auto on_host_signal = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                              GVariant* parameters, gpointer data) {
      auto* self = static_cast<Item*>(data);
      // Signals that arrive while no watcher is known are ignored; on_watcher_appeared sets the
      // state afresh.
      if (!self->watcher_present_) return;
      std::string name = signal;
      if (name == "StatusNotifierHostRegistered") {
        self->host_registered_ = true;
        self->update_shown();
        return;
      }
      if (name == "PropertiesChanged") {
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
        gboolean host = FALSE;
        // A PropertiesChanged that carries the property settles it directly. One that only
        // invalidates it, and StatusNotifierHostUnregistered, fall through to a fresh query,
        // because another host may still be registered.
        bool told = g_variant_lookup(changed, kHostProperty, "b", &host);
        g_variant_unref(changed);
        if (told) {
          self->host_registered_ = host;
          self->update_shown();
          return;
        }
      }
      if (self->registered_) self->query_host();
    };
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kWatcherName, kWatcherName, signal,
                                                                  kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  on_host_signal, this, nullptr));
    }
    // Filtered on the first argument, the changed interface's name, so changes to other interfaces
    // of the watcher are not delivered.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath, kWatcherName,
        G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, this, nullptr));
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  // Every watcher that appears is a new one: the item registers with it.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    // Clears any state and pending replies of an earlier watcher before registering with this one.
    self->forget_watcher();
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->forget_watcher();
    // With watcher_present_ now false, update_shown brings the fallback up.
    self->update_shown();
  }

  void forget_watcher() {
    // Bumping the generation makes every outstanding Pending stale, and the pending retry is
    // removed with it.
    ++generation_;
    if (retry_ != 0) g_source_remove(retry_);
    retry_ = 0;
    attempts_ = 0;
    watcher_present_ = false;
    registered_ = false;
    host_registered_ = false;
    failed_ = false;
  }

  // The stand-in shows wherever the item cannot be seen; whoever follows
  // the icon hears of each change.
  void update_shown() {
    // Three cases: item registered with a host hides the fallback; no watcher, a final refusal, or
    // registered without a host shows it; a registration still in progress leaves it as it is.
    // Only changes of shown() reach on_shown_changed, and last_shown_ starts false, so a first
    // false is never reported.
    if (registered_ && host_registered_) {
      hide_fallback();
    } else if (!watcher_present_ || failed_ || registered_) {
      show_fallback();
    }
    bool now = shown();
    if (now == last_shown_) return;
    last_shown_ = now;
    if (options_.on_shown_changed) options_.on_shown_changed(now);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<Item*>(data);
    std::string name = method;
    // Every method is answered with an empty reply first, so the caller is never left waiting.
    // ContextMenu and Scroll get that reply and nothing more, leaving the menu to the Menu
    // property.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A middle click (SecondaryActivate) shows the window as well.
    if (name == "Activate" || name == "SecondaryActivate") self->activate();
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<Item*>(data);
    std::string name = property;
    // The answers are fixed except Id and IconPixmap, which come from options_; the pixmap is
    // rebuilt on every read.
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return icon_pixmaps(self->options_.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "Title" || name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // Any name outside the interface's properties is refused with UnknownProperty.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Old-style trays (XEmbed) know nothing of StatusNotifier items.
  void show_fallback() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback_ == nullptr) {
      const Icon& icon = options_.icon;
      // The pixbuf reads the RGBA bytes as 8-bit RGB with alpha, width * 4 bytes per row, so rgba
      // must hold width * height * 4 bytes.
      GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                    icon.height, icon.width * 4);
      g_bytes_unref(pixels);
      // Built once, then only shown or hidden again. Its signals mirror the item's: activate
      // reaches on_activate, a change in embedding re-evaluates shown(), and a right click opens
      // the fallback menu.
      fallback_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
      g_signal_connect(fallback_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                         static_cast<Item*>(data)->activate();
                       }),
                       this);
      g_signal_connect(fallback_, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         static_cast<Item*>(data)->update_shown();
                       }),
                       this);
      g_signal_connect(fallback_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                         static_cast<Item*>(data)->popup_fallback_menu();
                       }),
                       this);
    }
    gtk_status_icon_set_visible(fallback_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void hide_fallback() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback_ != nullptr) gtk_status_icon_set_visible(fallback_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void popup_fallback_menu() {
    // Built on the first right click from the same entries and ids as the dbusmenu, and sunk so
    // that fallback_menu_ owns it across later popups.
    if (fallback_menu_ == nullptr) {
      fallback_menu_ = gtk_menu_new();
      g_object_ref_sink(fallback_menu_);
      for (const auto& entry : options_.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        g_object_set_data_full(G_OBJECT(item), "morvex-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           static_cast<Item*>(data)->menu_chosen(G_OBJECT(mi));
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(fallback_menu_), item);
      }
      gtk_widget_show_all(fallback_menu_);
    }
    gtk_menu_popup_at_pointer(GTK_MENU(fallback_menu_), nullptr);
  }

  GDBusConnection* bus_;
  StatusNotifierOptions options_;
  std::string name_;
  // Registration id of the exported object.
  guint object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  std::vector<guint> subscriptions_;
  // The pending retry timeout, if any; cleared by on_retry and forget_watcher.
  guint retry_ = 0;
  // Bumped whenever a watcher appears or goes: replies and retries for an
  // earlier one are dropped.
  uint64_t generation_ = 0;
  // Failed registration attempts with the current watcher, checked against kMaxRegisterAttempts.
  int attempts_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  bool host_registered_ = false;
  bool failed_ = false;  // the watcher refused the item for good
  // The last value passed to on_shown_changed.
  bool last_shown_ = false;
  GtkStatusIcon* fallback_ = nullptr;
  GtkWidget* fallback_menu_ = nullptr;
};

}  // namespace

// The item is returned even when only the fallback, or nothing, could be shown; shown() and
// on_shown_changed tell the caller which.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::start(GDBusConnection* bus,
                                                              StatusNotifierOptions options) {
  auto item = std::make_unique<Item>(bus, std::move(options));
  item->start();
  return item;
}

}  // namespace morvex
