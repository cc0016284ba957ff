/*
 * Serves library files over HTTP from a thread with its own GMainContext. MediaServer::start
 * launches that thread and blocks on a promise until it reports the origin or a listen error. For
 * a request, the handler turns the path's token into an open file and the Range header into a
 * slice, then hands the slice to a heap-allocated Transfer. libsoup's "wrote-chunk" signal pulls
 * the Transfer forward one chunk at a time, and "finished" frees it. The destructor posts a quit
 * to the server's context and joins the thread before State is released.
 */
#include "media_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include <libsoup/soup.h>

#include "glib_ptr.h"
#include "lumaro/base/unique_fd.h"
#include "media/byte_range.h"
#include "media/commands.h"
#include "media/media_library.h"

namespace lumaro {

namespace {

// What goes out per write: enough for a steady stream, little enough to
// keep a long file out of memory.
constexpr size_t kChunk = 64 * 1024;

// One response being written from a file.
struct Transfer {
    base::UniqueFd fd;
    // Absolute position of the next read. It moves together with remaining, so their sum stays at
    // the end of the slice.
    uint64_t offset = 0;
    uint64_t remaining = 0;
};

// Appends at most one chunk per call: the handler makes the first call and "wrote-chunk" the later
// ones, so the next read waits until the previous chunk is out. A slice of 150000 bytes goes as
// 65536, 65536 and 18928, and a fourth call finds nothing left and completes the body.
void send_next_chunk(SoupServerMessage* message, Transfer* transfer) {
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    if (transfer->remaining == 0) {
        soup_message_body_complete(body);
        return;
    }
    std::array<char, kChunk> buffer{};
    // The comparison is made in 64 bits before narrowing, so the cast cannot truncate a large
    // remainder.
    const size_t wanted = transfer->remaining < kChunk ? static_cast<size_t>(transfer->remaining) : kChunk;
    ssize_t got;
    do {
        got = ::pread(transfer->fd.get(), buffer.data(), wanted, static_cast<off_t>(transfer->offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // The file shrank or went away under us: the answer ends short, and the
        // client sees a broken transfer rather than made-up bytes.
        transfer->remaining = 0;
        soup_message_body_complete(body);
        return;
    }
    transfer->offset += static_cast<uint64_t>(got);
    transfer->remaining -= static_cast<uint64_t>(got);
    // The copy is needed because buffer is on the stack and libsoup writes the data after this
    // function has returned.
    soup_message_body_append(body, SOUP_MEMORY_COPY, buffer.data(), static_cast<size_t>(got));
}

void answer_empty(SoupServerMessage* message, guint status) {
    soup_server_message_set_status(message, status, nullptr);
    soup_message_headers_set_content_length(soup_server_message_get_response_headers(message), 0);
}

// Runs on the server thread, whose context is the thread default when the server starts listening.
void media_handler_cb(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    const auto* media = static_cast<const MediaLibrary*>(data);
    const char* method = soup_server_message_get_method(message);
    // Comparing pointers is enough here: libsoup interns method names, and the SOUP_METHOD
    // constants are the interned strings.
    const bool head = method == SOUP_METHOD_HEAD;
    if (method != SOUP_METHOD_GET && !head) {
        answer_empty(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return;
    }
    const std::optional<std::filesystem::path> file = media->resolve(media_token_of_path(path));
    // An unknown token becomes descriptor -1 and so shares the 404 below with files that cannot be
    // opened.
    base::UniqueFd fd(file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC) : -1);
    struct stat info {};
    // Type and size come from the open descriptor, not the path, so they describe the file that
    // will be read even if the path is replaced meanwhile. The S_ISREG test is needed because a
    // directory can be opened read-only too.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        answer_empty(message, SOUP_STATUS_NOT_FOUND);
        return;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    SoupMessageHeaders* asked = soup_server_message_get_request_headers(message);
    const char* range_header = soup_message_headers_get_one(asked, "Range");
    const RangeRequest range =
        read_range(range_header != nullptr ? std::optional<std::string_view>(range_header) : std::nullopt, size);

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    if (range.answer == RangeAnswer::unsatisfiable) {
        answer_empty(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
        soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
        return;
    }
    ByteRange sent{0, size};
    if (range.answer == RangeAnswer::partial) {
        sent = range.range;
        // Content-Range names its last byte inclusively, hence last() and not first plus length.
        soup_message_headers_set_content_range(headers, static_cast<goffset>(sent.first),
                                               static_cast<goffset>(sent.last()), static_cast<goffset>(size));
    }
    soup_server_message_set_status(
        message, range.answer == RangeAnswer::partial ? SOUP_STATUS_PARTIAL_CONTENT : SOUP_STATUS_OK, nullptr);
    soup_message_headers_set_content_type(headers, audio_media_type(*file).c_str(), nullptr);
    soup_message_headers_set_content_length(headers, static_cast<goffset>(sent.length));
    // HEAD leaves here with the same status and headers a GET would get. An empty file has no
    // chunk to start the signal chain. In both cases fd closes on return, as no Transfer has taken
    // it.
    if (head || sent.length == 0) return;

    SoupMessageBody* body = soup_server_message_get_response_body(message);
    // Each chunk is let go once written.
    soup_message_body_set_accumulate(body, FALSE);
    // Takes over the descriptor. From here the "finished" handler below owns the Transfer.
    auto* transfer = new Transfer{std::move(fd), sent.first, sent.length};
    g_signal_connect(
        message, "wrote-chunk",
        G_CALLBACK(+[](SoupServerMessage* m, gpointer t) { send_next_chunk(m, static_cast<Transfer*>(t)); }), transfer);
    // Both handlers were connected with the same pointer, so disconnecting by data removes them
    // together, and no "wrote-chunk" can reach the Transfer once it is deleted.
    g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer t) {
                         g_signal_handlers_disconnect_by_data(m, t);
                         delete static_cast<Transfer*>(t);
                     }),
                     transfer);
    // Primes the chain: "wrote-chunk" fires after a chunk has been written, so without this call
    // nothing would be sent.
    send_next_chunk(message, transfer);
}

}  // namespace

struct MediaServer::State {
    // Filled in before the MediaServer is constructed and not changed afterwards, so origin()
    // needs no lock.
    std::string origin;
    GMainContextPtr context{g_main_context_new()};
    GMainLoop* loop = nullptr;  // owned by the thread, alive while it runs
    std::thread thread;
};

MediaServer::MediaServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

MediaServer::~MediaServer() {
    if (!state_->thread.joinable()) return;
    GMainContext* context = state_->context.get();
    // The quit is queued as a source on the server's context instead of being called from here. If
    // the thread has reported its port but not yet entered g_main_loop_run, a direct quit would be
    // lost, because run marks the loop as running again; a queued one is dispatched once the loop
    // turns.
    g_main_context_invoke(
        context,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    state_->thread.join();
}

const std::string& MediaServer::origin() const { return state_->origin; }

base::Result<std::unique_ptr<MediaServer>> MediaServer::start(const MediaLibrary& media) {
    auto state = std::make_unique<State>();
    state->loop = g_main_loop_new(state->context.get(), FALSE);
    std::promise<base::Result<std::string>> listening;
    std::future<base::Result<std::string>> answer = listening.get_future();
    state->thread = std::thread([&media, context = state->context.get(), loop = state->loop, &listening] {
        // Must come before the listen call, since libsoup attaches its sockets to the
        // thread-default context. Each exit path pops it again.
        g_main_context_push_thread_default(context);
        auto server = adopt_gobject(soup_server_new("server-header", "lumaro-voice", nullptr));
        soup_server_add_handler(server.get(), "/media/", media_handler_cb, const_cast<MediaLibrary*>(&media), nullptr);
        // Port 0 lets the kernel pick a free port, which is read back from the server's URIs
        // below.
        auto address = adopt_gobject(g_inet_socket_address_new_from_string("127.0.0.1", 0));
        GErrorOut error;
        if (!soup_server_listen(server.get(), address.get(), static_cast<SoupServerListenOptions>(0), error.out())) {
            listening.set_value(base::Error{std::string("cannot listen on the loopback: ") + error.message()});
            g_main_context_pop_thread_default(context);
            g_main_loop_unref(loop);
            return;
        }
        GSList* uris = soup_server_get_uris(server.get());
        const guint port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        listening.set_value("http://127.0.0.1:" + std::to_string(port));
        g_main_loop_run(loop);
        // The server is taken down on its own thread while its context is still the default, the
        // reverse of the setup order.
        soup_server_disconnect(server.get());
        server.reset();
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
    });
    base::Result<std::string> origin = answer.get();
    if (!origin) {
        // The thread may still be cleaning up with the context held in state, and destroying a
        // joinable std::thread would terminate the process.
        state->thread.join();
        return origin.error();
    }
    state->origin = std::move(origin).value();
    return std::unique_ptr<MediaServer>(new MediaServer(std::move(state)));
}

}  // namespace lumaro
