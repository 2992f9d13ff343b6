#include "http_server.hpp"

#include <libsoup/soup.h>

#include <memory>

#include "http_state.hpp"
#include "serve/http_api.hpp"

namespace velmora::serve {

namespace {

void early_handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  const auto started = std::chrono::steady_clock::now();
  if (drop_cut_short(msg)) return;
  const HttpRequestHead head = head_of(msg);
  if (auto refusal = malformed_length(msg)) {
    refuse_at_once(state, msg, request_name(head), *refusal, started);
    return;
  }
  // Refusals are decided from the head: an unauthenticated or oversized body is never kept.
  // The handler decides the same again once a drained body is in.
  auto route = route_request(head, state.token, state.door.table);
  if (auto* reply = std::get_if<HttpReply>(&route)) {
    if (head.content_length && *head.content_length > kMaxBodyBytes)
      refuse_at_once(state, msg, request_name(head), *reply, started);
    else if (!drain_body(msg, head))
      answer(state, msg, request_name(head), *reply, started);
  }
}

// A request no handler of the service covers (OPTIONS *) would get libsoup's own 404.
void request_read(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  if (soup_server_message_get_status(msg) != 0 || routed(msg)) return;
  const HttpRequestHead head = head_of(msg);
  answer(state, msg, request_name(head),
         error_reply(404, "no such resource: " + request_name(head), FailureKind::not_found),
         std::chrono::steady_clock::now());
}

void handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto& state = *static_cast<HttpService::State*>(data);
  if (soup_server_message_get_status(msg) != 0) return;  // refused by the early handler
  const auto started = std::chrono::steady_clock::now();
  const HttpRequestHead head = head_of(msg);
  auto route = route_request(head, state.token, state.door.table);
  if (auto* reply = std::get_if<HttpReply>(&route)) {
    answer(state, msg, request_name(head), *reply, started);
  } else if (std::holds_alternative<ListCommands>(route)) {
    const HttpReply list{200, command_list(state.door.table), {}};
    answer(state, msg, request_name(head), list, started);
  } else if (std::holds_alternative<ListEventTypes>(route)) {
    answer(state, msg, request_name(head), HttpReply{200, event_type_list(), {}}, started);
  } else if (std::holds_alternative<DescribeApi>(route)) {
    const HttpReply description{200, api_description(state.door.table), {}};
    answer(state, msg, request_name(head), description, started);
  } else if (std::holds_alternative<StreamEvents>(route)) {
    // A HEAD learns what GET would open, without a stream to hold.
    if (head.method == "HEAD")
      answer(state, msg, request_name(head),
             HttpReply{.body = {}, .content_type = "text/event-stream"}, started);
    else
      start_stream(state, msg, started);
  } else if (std::holds_alternative<ListDevices>(route)) {
    const json::Value devices = state.devices ? state.devices() : json::Value(json::Array{});
    answer(state, msg, request_name(head), HttpReply{200, json::write_compact(devices), {}},
           started);
  } else if (std::holds_alternative<ListWalls>(route)) {
    read_walls(state, msg, request_name(head), std::nullopt, started);
  } else if (auto* wall = std::get_if<ReadWall>(&route)) {
    read_walls(state, msg, request_name(head), wall->group, started);
  } else if (auto* job = std::get_if<StartJob>(&route)) {
    start_job_request(state, msg, job->name, started);
  } else if (std::holds_alternative<ListJobs>(route)) {
    answer(state, msg, request_name(head), job_list_reply(state.door.table.engine().list_jobs()),
           started);
  } else if (auto* read = std::get_if<ReadJob>(&route)) {
    Engine& engine = state.door.table.engine();
    const auto find = [&engine](std::string_view id) { return engine.find_job(id); };
    answer(state, msg, request_name(head), read_job(find, read->id), started);
  } else if (auto* cancel = std::get_if<CancelJob>(&route)) {
    Engine& engine = state.door.table.engine();
    const HttpReply cancelled =
        cancel_job([&engine](std::string_view id) { return engine.find_job(id); }, cancel->id,
                   [&engine](std::string_view id) { return engine.cancel(id); });
    answer(state, msg, request_name(head), cancelled, started);
  } else {
    run_command(state, msg, std::get<RunCommand>(route).name, started);
  }
}

}  // namespace

HttpService::HttpService(Door& door, RequestLog& log, std::string token, HttpLimits limits)
    : state_(new State{door, log, std::move(token), limits, nullptr, {}, {}, {}, false}) {
  state_->server = soup_server_new("server-header", "velmoractl-serve", nullptr);
  soup_server_add_early_handler(state_->server, nullptr, early_handler, state_.get(), nullptr);
  soup_server_add_handler(state_->server, nullptr, handler, state_.get(), nullptr);
  g_signal_connect(state_->server, "request-started", G_CALLBACK(request_started), state_.get());
  g_signal_connect(state_->server, "request-read", G_CALLBACK(request_read), state_.get());
  state_->stream_check =
      g_timeout_add(check_interval_ms(state_->limits), check_streams, state_.get());
}

HttpService::~HttpService() {
  stop();
  g_object_unref(state_->server);
}

namespace {

// A listening socket with a backlog for bursts: with GLib's default of 10, connections beyond it
// wait for SYN retries (a second and more) before the service even sees them.
constexpr int kListenBacklog = 1024;

Outcome<GSocket*> listening_socket(const Endpoint& endpoint) {
  GInetAddress* address = g_inet_address_new_from_string(endpoint.host.c_str());
  if (address == nullptr) return fail("\"" + endpoint.host + "\" is not a numeric address");
  GSocketAddress* socket_address = g_inet_socket_address_new(address, endpoint.port);
  GError* error = nullptr;
  GSocket* socket = g_socket_new(g_inet_address_get_family(address), G_SOCKET_TYPE_STREAM,
                                 G_SOCKET_PROTOCOL_TCP, &error);
  g_object_unref(address);
  if (socket != nullptr) {
    g_socket_set_listen_backlog(socket, kListenBacklog);
    if (!g_socket_bind(socket, socket_address, TRUE, &error) || !g_socket_listen(socket, &error))
      g_clear_object(&socket);
  }
  g_object_unref(socket_address);
  if (socket == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(message);
  }
  return socket;
}

}  // namespace

Outcome<std::string> HttpService::listen(const Endpoint& endpoint) {
  VELMORA_ASSIGN_OR_RETURN(auto socket, listening_socket(endpoint));
  GError* error = nullptr;
  const gboolean listening = soup_server_listen_socket(
      state_->server, socket, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(socket);
  if (!listening) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(message);
  }
  GSList* uris = soup_server_get_uris(state_->server);
  std::string url;
  if (uris != nullptr) {
    gchar* text = g_uri_to_string(static_cast<GUri*>(uris->data));
    url = text;
    g_free(text);
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return url;
}

std::size_t HttpService::open_requests() const {
  return *state_->open;
}

void HttpService::set_devices(std::function<json::Value()> devices) {
  state_->devices = std::move(devices);
}

void HttpService::set_latest_scan(std::function<std::optional<json::Value>()> latest_scan) {
  state_->latest_scan = std::move(latest_scan);
}

void HttpService::set_job_ended(JobEnded job_ended) {
  state_->job_ended = std::move(job_ended);
}

bool HttpService::finish_streams() {
  if (state_->stopped) return true;
  return complete_streams(*state_);
}

void HttpService::stop() {
  if (state_->stopped) return;
  // Requests still being read no longer refer to this service.
  release_reading(*state_);
  end_streams(*state_);
  if (state_->stream_check != 0) g_source_remove(state_->stream_check);
  state_->stream_check = 0;
  state_->stopped = true;
  soup_server_disconnect(state_->server);
}

}  // namespace velmora::serve
