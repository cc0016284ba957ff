/*
 * Serves transcription and translation over HTTP on libsoup, with a model list and a health check
 * beside them. An audio upload passes through two stages: early() sees the headers and decides
 * whether to take the body, chunk() feeds the body to a multipart parser backed by a temporary
 * file, and request() then turns the form into a Job for the queue. An Exchange attached to the
 * message carries the state between these stages and on to the answer. Messages are handled on the
 * main loop's thread; a worker's result is sent back to that thread before libsoup is touched.
 * run_server() owns the upload folder, which has to outlive the Server.
 */
#include "http_server.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lumaro/model_files.h"
#include "multipart_upload.h"
#include "sha256.h"
#include "transcription_queue.h"
#include "writers.h"

namespace lumaro::whisper::serve {

namespace {

using Clock = std::chrono::steady_clock;

// A libsoup handler also receives the paths below its own, so this one entry covers both audio
// endpoints; request() compares the full path.
constexpr const char* kAudioPrefix = "/v1/audio";
constexpr const char* kTranscriptions = "/v1/audio/transcriptions";
constexpr const char* kTranslations = "/v1/audio/translations";
constexpr const char* kKeyMessage =
    "Missing or wrong API key: send the server's key (the first line of its --api_key_file) as "
    "\"Authorization: Bearer KEY\".";

// Used at two points: in early(), before the body is taken, and in transcription(), when the queue
// has filled up while the body was arriving.
constexpr const char* kBusyMessage =
    "The server is busy: every transcription slot and queue place is taken. Try again when a request has "
    "finished.";

template <typename T>
struct GDeleter {
    void operator()(T* p) const { g_object_unref(p); }
};
// Owns one GObject reference. A null pointer is fine, as unique_ptr does not call its deleter for
// null, so failed GLib constructors can be wrapped directly and tested afterwards.
template <typename T>
using GPtr = std::unique_ptr<T, GDeleter<T>>;

std::string megabytes(uint64_t bytes) { return megabytes_text(bytes, true); }

// One request from its headers to its reply. Shared with the worker that runs it, which may answer
// after the client has gone.
struct Exchange {
    SoupServerMessage* msg = nullptr;  // a reference of ours while a job is out
    std::string path;
    // Set when the headers arrive, so the logged time of an audio request includes the upload and
    // the wait in the queue.
    Clock::time_point started = Clock::now();
    // While refused is empty after early(), this holds a value; chunk() and transcription() test
    // refused first and then use it without another check.
    std::optional<MultipartUpload> upload;
    // Also set by chunk() when the body proves too long or malformed. A refusal is only noted
    // here; transcription() sends it once libsoup calls the request handler.
    std::optional<HttpError> refused;  // decided before the body was read
    // Counts whole body bytes, multipart framing and other fields included, not just the audio.
    uint64_t received = 0;
    // Shared with the Job and atomic, because the main loop sets it while a worker may be reading
    // it.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Holds a reference of its own beside the main context's, so the pointer stays valid after the
    // callback has removed the source. The delivery step destroys and releases it.
    GSource* watch = nullptr;
    // Set once libsoup is done with the message or its connection; after that the message must not
    // be answered or unpaused. Read and written on the main loop's thread, so it needs no atomic.
    bool finished = false;
};

// Ties the libsoup callbacks to the model cache and the queue. It hands out its own address to
// callbacks, so it must stay where it was built until the queue and the SoupServer are gone.
class Server {
public:
    // The two callbacks are set here, before a job can be submitted, so a worker never sees them
    // half assigned.
    Server(const ServerOptions& options, std::filesystem::path upload_dir)
        : options_(options),
          upload_dir_(std::move(upload_dir)),
          models_(options.model_dir, options.threads, options.compute_type, options.model_memory_bytes),
          queue_(models_, options.concurrency, options.queue),
          context_(g_main_context_default()) {
        models_.log = [this](const std::string& line) { log(line); };
        queue_.on_start = [this](const Job& job) { log("transcribing \"" + job.audio_name + "\" with " + job.model); };
    }

    int run();

private:
    // libsoup takes plain C callbacks; these static functions get the object back from the user
    // data pointer and forward to the member function.
    static void on_early(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        static_cast<Server*>(self)->early(msg, path);
    }
    static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        static_cast<Server*>(self)->request(msg, path);
    }

    static void on_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self) {
        static_cast<Server*>(self)->chunk(msg, chunk);
    }
    // Returns null for a message early() attached nothing to, such as a GET or a path outside the
    // audio prefix.
    static std::shared_ptr<Exchange>* exchange_of(SoupServerMessage* msg) {
        return static_cast<std::shared_ptr<Exchange>*>(g_object_get_data(G_OBJECT(msg), "lumaro-exchange"));
    }

    void early(SoupServerMessage* msg, const char* path);
    void chunk(SoupServerMessage* msg, GBytes* chunk);
    void request(SoupServerMessage* msg, const char* path);
    void transcription(SoupServerMessage* msg, const std::shared_ptr<Exchange>& exchange);
    void models(SoupServerMessage* msg);
    bool authorised(SoupServerMessage* msg) const;
    // Why a request that reached the loopback did not come from a program here; nothing when it did.
    std::optional<std::string> foreign(SoupServerMessage* msg) const;
    void reply(SoupServerMessage* msg, const Reply& r, const std::string& path, Clock::time_point started);
    void watch_client(const std::shared_ptr<Exchange>& exchange);
    // The mutex keeps lines from different threads whole, and std::endl flushes so that each shows
    // at once.
    void log(const std::string& line) const {
        std::lock_guard lock(log_mutex_);
        std::cerr << "lumaro-whisper serve: " << line << std::endl;
    }

    // A reference, not a copy: the caller's options must outlive the server.
    const ServerOptions& options_;
    std::filesystem::path upload_dir_;
    // Declared before queue_, which is constructed from it. Members are destroyed in reverse, so
    // the queue goes first; keep this order.
    ModelCache models_;
    TranscriptionQueue queue_;
    GMainContext* context_;
    mutable std::mutex log_mutex_;
};

// The host of "host", "host:port", "[v6]:port" or "scheme://host:port/...".
std::string host_part(std::string value) {
    if (const size_t scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
    value = value.substr(0, value.find('/'));
    if (!value.empty() && value.front() == '[') return value.substr(1, value.find(']') - 1);
    if (std::count(value.begin(), value.end(), ':') == 1) value.resize(value.find(':'));
    return value;
}

std::optional<std::string> Server::foreign(SoupServerMessage* msg) const {
    // With a host outside the loopback, other machines are expected to call, so neither header is
    // checked.
    if (!is_loopback_host(options_.host)) return std::nullopt;
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    // A page on another site can make the browser post to the loopback, or rename itself to it
    // (DNS rebinding); programs on this computer name the loopback and send no Origin.
    if (const char* origin = soup_message_headers_get_one(headers, "Origin");
        origin != nullptr && !is_loopback_host(host_part(origin)))
        return "Requests from web pages (Origin: " + std::string(origin) +
               ") are refused: this server is for programs on this computer.";
    // A missing Host header passes, as a missing Origin does above; only a name or address that is
    // present and not the loopback is refused.
    if (const char* host = soup_message_headers_get_one(headers, "Host");
        host != nullptr && !is_loopback_host(host_part(host)))
        return "The request is addressed to \"" + std::string(host) +
               "\"; this server answers only requests addressed to the loopback (127.0.0.1, localhost or [::1]).";
    return std::nullopt;
}

bool Server::authorised(SoupServerMessage* msg) const {
    if (!options_.api_key) return true;
    const char* header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    // A missing header becomes an empty string, so the digests are computed in that case too; the
    // null test at the end still refuses it.
    std::string given = header ? header : "";
    if (given.rfind("Bearer ", 0) == 0) given.erase(0, 7);
    // Digests have one length whatever was sent, so the comparison takes the same time for every key.
    const std::string a = sha256_hex(given), b = sha256_hex(*options_.api_key);
    return header != nullptr && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Fills in the response and logs it, for example "POST /v1/audio/transcriptions 200 1.235 s". It
// does not unpause the message: a caller answering a paused one must do that itself, and must be
// on the main loop's thread.
void Server::reply(SoupServerMessage* msg, const Reply& r, const std::string& path, Clock::time_point started) {
    soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
    // Copied because libsoup writes the body after this call returns, when the Reply may be gone.
    soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
    std::ostringstream line;
    line.precision(3);
    line << std::fixed << soup_server_message_get_method(msg) << " " << path << " " << r.status << " "
         << std::chrono::duration<double>(Clock::now() - started).count() << " s";
    log(line.str());
}

// Runs once the headers are in and before the body. The checks go from the cheapest to the one
// that creates a file, so a refused request leaves nothing on disk.
void Server::early(SoupServerMessage* msg, const char* path) {
    if (std::string(soup_server_message_get_method(msg)) != "POST") return;
    auto exchange = std::make_shared<Exchange>();
    exchange->path = path;
    // The message owns a heap copy of the shared pointer and deletes it when it is itself
    // destroyed. The Exchange can live longer, as a pending delivery holds its own copy.
    g_object_set_data_full(G_OBJECT(msg), "lumaro-exchange", new std::shared_ptr<Exchange>(exchange),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Exchange>*>(p); });
    // The body is ours to store, never libsoup's to hold whole.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (std::optional<std::string> why = foreign(msg)) {
        exchange->refused = HttpError{403, *why};
    } else if (!authorised(msg)) {
        exchange->refused = HttpError{401, kKeyMessage};
    } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
               static_cast<uint64_t>(soup_message_headers_get_content_length(headers)) > options_.max_upload_bytes) {
        exchange->refused = HttpError{
            413,
            "The upload is " + megabytes(static_cast<uint64_t>(soup_message_headers_get_content_length(headers))) +
                "; this server takes up to " + megabytes(options_.max_upload_bytes) +
                " (--max_upload_mb). Send a shorter or more compressed recording.",
            "file"};
    } else if (queue_.full()) {
        exchange->refused = HttpError{429, kBusyMessage};
    } else {
        // The file is created last and moved into the parser, which writes the upload to it as
        // chunks arrive.
        base::Result<TempFile> file = TempFile::create(upload_dir_);
        if (!file) {
            exchange->refused = HttpError{500, file.error().message};
        } else {
            const char* type = soup_message_headers_get_one(headers, "Content-Type");
            base::Result<MultipartUpload, HttpError> upload =
                MultipartUpload::start(type ? type : "(none)", "file", std::move(*file));
            if (upload)
                exchange->upload.emplace(std::move(*upload));
            else
                exchange->refused = upload.error();
        }
    }
    if (exchange->refused) return;
    // Connected just for accepted uploads. The body of a refused one is neither accumulated nor
    // parsed, so it is read and discarded.
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_chunk), this);
}

void Server::chunk(SoupServerMessage* msg, GBytes* chunk) {
    // No null check is needed: early() connects this signal after it has attached the Exchange.
    Exchange& e = **exchange_of(msg);
    if (e.refused) return;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    e.received += size;
    // With a limit of 100 bytes, chunks of 60 and 60 bring the count to 120, and the second is
    // refused before it is parsed. A body of exactly 100 passes, as it does in the Content-Length
    // check.
    if (e.received > options_.max_upload_bytes) {
        // A chunked upload has no length to refuse it by; the rest is read and dropped.
        e.refused = HttpError{413,
                              "The upload is over " + megabytes(options_.max_upload_bytes) +
                                  ", what this server takes (--max_upload_mb). Send a shorter or more compressed "
                                  "recording.",
                              "file"};
        // Drops the partial upload now instead of when the message ends. Nothing uses the emptied
        // optional later, because refused is already set.
        e.upload.reset();
        return;
    }
    // The first parse error is kept; the test at the top then skips the remaining chunks.
    if (base::Result<void, HttpError> fed = e.upload->feed({data, size}); !fed) e.refused = fed.error();
}

// Runs when the body has been read. The order of the tests matters: /health is answered before the
// key is looked at, and the audio paths use the verdict early() stored.
void Server::request(SoupServerMessage* msg, const char* path_c) {
    const std::string path = path_c;
    const std::string method = soup_server_message_get_method(msg);
    const Clock::time_point started = Clock::now();
    // A message with an Exchange had this check in early(), and its result waits in refused; the
    // others are checked here.
    if (exchange_of(msg) == nullptr)
        if (std::optional<std::string> why = foreign(msg)) return reply(msg, error_reply(403, *why), path, started);
    if (path == "/health") {
        if (method != "GET") return reply(msg, error_reply(405, "GET /health"), path, started);
        return reply(msg, {.status = 200, .content_type = "application/json", .body = R"({"status":"ok"})"}, path,
                     started);
    }
    if (path == kTranscriptions || path == kTranslations) {
        if (method != "POST")
            return reply(msg, error_reply(405, "Send the audio with POST to " + path + "."), path, started);
        std::shared_ptr<Exchange>* exchange = exchange_of(msg);
        if (exchange == nullptr) return reply(msg, error_reply(500, "The upload was not received."), path, started);
        return transcription(msg, *exchange);
    }
    if (!authorised(msg)) return reply(msg, error_reply(401, kKeyMessage), path, started);
    if (path == "/v1/models" && method == "GET") return models(msg);
    reply(msg,
          error_reply(404, "No such endpoint: " + method + " " + path +
                               ". This server has POST /v1/audio/transcriptions, POST /v1/audio/translations, "
                               "GET /v1/models and GET /health."),
          path, started);
}

// Lists the official models marked as listed whose file is in the model folder, followed by the
// user's own models found there.
void Server::models(SoupServerMessage* msg) {
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    const auto add = [&](std::string_view name, const std::filesystem::path& file) {
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(file, ec);
        // "created" is the file's modification time in Unix seconds, or 0 when it cannot be read;
        // the model is listed either way.
        const auto seconds = ec ? 0
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::file_clock::to_sys(written).time_since_epoch())
                                      .count();
        data.push_back({{"id", name}, {"object", "model"}, {"created", seconds}, {"owned_by", "lumaro"}});
    };
    for (const ModelInfo& m : official_models()) {
        std::error_code ec;
        const std::filesystem::path file = options_.model_dir / m.file_name;
        if (m.listed && std::filesystem::is_regular_file(file, ec)) add(m.name, file);
    }
    for (const OwnModel& m : own_models(options_.model_dir)) add(m.name, m.file);
    reply(msg,
          {.status = 200,
           .content_type = "application/json",
           .body = nlohmann::ordered_json{{"object", "list"}, {"data", data}}.dump()},
          "/v1/models", Clock::now());
}

// The first value of a form field, or empty.
std::string field(const MultipartUpload& upload, const std::string& name) {
    const auto it = upload.fields().find(name);
    return it == upload.fields().end() || it->second.empty() ? "" : it->second.front();
}

// Turns the form fields into a Job, or into a 400 reply that names the field at fault. Call it
// after finish() and before take_file(), as it asks the upload about its file. The caller sets
// audio and cancel.
base::Result<Job, HttpError> read_job(MultipartUpload& upload, bool translate, const ServerOptions& options) {
    Job job;
    if (!upload.has_file() || upload.file_bytes() == 0)
        return HttpError{400, "The request has no audio: send the recording in the multipart field \"file\".", "file"};
    job.audio_name = upload.file_name().empty() ? "file" : upload.file_name();
    job.model = field(upload, "model");
    if (job.model.empty())
        return HttpError{400, "The request names no model: set \"model\" to one GET /v1/models lists.", "model"};
    // Clients written for the OpenAI API send this name; it stands for the server's default model.
    if (job.model == "whisper-1") job.model = options.default_model;
    // An absent, empty or "auto" language leaves the parameter at its default.
    if (const std::string language = field(upload, "language"); !language.empty() && language != "auto")
        job.params.language = language;
    job.params.task = translate ? "translate" : "transcribe";
    job.params.loop_guard = true;  // as transcribe and the daemon repair loops by default
    job.params.voice_detector = options.voice_detector;
    job.params.skip_without_speech = false;
    if (const std::string prompt = field(upload, "prompt"); !prompt.empty()) job.params.initial_prompt = prompt;
    double temperature = 0;
    if (const std::string t = field(upload, "temperature"); !t.empty()) {
        char* end = nullptr;
        temperature = std::strtod(t.c_str(), &end);
        // The end pointer must reach the end of the text, so "0.5x" is refused. The range is
        // written as a negated test so that "nan", which strtod accepts, fails it too.
        if (end != t.c_str() + t.size() || !(temperature >= 0 && temperature <= 1))
            return HttpError{400, "\"temperature\" takes a number from 0 to 1, not \"" + t + "\".", "temperature"};
    }
    // As transcribe does it: from the given temperature up to 1 in steps of 0.2 when a window fails.
    job.params.temperatures.clear();
    // 0 gives 0, 0.2, 0.4, 0.6, 0.8 and 1; 0.5 gives 0.5, 0.7 and 0.9; 1 gives just 1. Each value
    // is computed from k, so rounding errors do not add up, and the small margin keeps a sum that
    // should be 1 from being lost.
    for (int k = 0; temperature + k * 0.2 < 1.0 + 1e-6; ++k)
        job.params.temperatures.push_back(static_cast<float>(temperature + k * 0.2));
    std::string format_name = field(upload, "response_format");
    if (format_name.empty()) format_name = "json";
    job.format = find_response_format(format_name);
    if (job.format == nullptr) {
        std::string names;
        for (const ResponseFormat& f : kResponseFormats) names += (names.empty() ? "" : ", ") + std::string(f.name);
        return HttpError{400, "\"response_format\" takes " + names + ", not \"" + format_name + "\".",
                         "response_format"};
    }
    // The field may be repeated, so its whole list is checked, not just the first value. "segment"
    // changes nothing; one "word" turns word times on for both the model run and the writer.
    const auto granularities = upload.fields().find("timestamp_granularities[]");
    if (granularities != upload.fields().end()) {
        for (const std::string& g : granularities->second) {
            if (g == "word")
                job.params.word_timestamps = job.writer.words = true;
            else if (g != "segment")
                return HttpError{400, "\"timestamp_granularities[]\" takes segment or word, not \"" + g + "\".",
                                 "timestamp_granularities[]"};
        }
    }
    return job;
}

// Answers at once when something is wrong; otherwise it queues the job, pauses the message and
// returns, and the reply is sent later from the main loop.
void Server::transcription(SoupServerMessage* msg, const std::shared_ptr<Exchange>& exchange) {
    const auto refuse = [&](const HttpError& e) {
        reply(msg, error_reply(e.status, e.message, e.param), exchange->path, exchange->started);
    };
    if (exchange->refused) return refuse(*exchange->refused);
    // Ends the parsing, so an upload cut short is reported before its fields are read.
    if (base::Result<void, HttpError> done = exchange->upload->finish(); !done) return refuse(done.error());
    base::Result<Job, HttpError> job = read_job(*exchange->upload, exchange->path == kTranslations, options_);
    if (!job) return refuse(job.error());
    // Unknown names are answered now rather than after a wait in the queue.
    if (Result<std::filesystem::path> found = models_.locate(job->model); !found)
        return refuse({404, found.error().message, "model"});
    // Done after the last check on the form, since the job takes over the recording from here.
    job->audio = exchange->upload->take_file();
    job->cancel = exchange->cancel;
    exchange->msg = msg;
    // Keeps the message alive until the delivery step, even if the client disconnects first. It is
    // released there, or below when the queue takes no more jobs.
    g_object_ref(msg);
    struct Delivery {
        Server* server;
        std::shared_ptr<Exchange> exchange;
        Reply reply;
    };
    // Workers answer on their own threads; libsoup is answered on the main loop's.
    const bool queued = queue_.submit(std::move(*job), [this, exchange](Reply r) {
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                // Takes ownership first, so that the Delivery is freed on each path out.
                const std::unique_ptr<Delivery> d(static_cast<Delivery*>(p));
                Exchange& e = *d->exchange;
                // The watch must go before the message is answered, or it could still fire on a
                // socket that libsoup is using again.
                if (e.watch != nullptr) {
                    g_source_destroy(e.watch);
                    g_source_unref(e.watch);
                    e.watch = nullptr;
                }
                if (d->reply.cancelled || e.finished) {
                    d->server->log(std::string(soup_server_message_get_method(e.msg)) + " " + e.path +
                                   " cancelled: the client went away");
                    // libsoup learns of a hang-up only by using the socket: the answer nobody reads
                    // lets it find the connection closed and let it go.
                    if (!e.finished) {
                        if (GSocket* socket = soup_server_message_get_socket(e.msg)) g_socket_close(socket, nullptr);
                        soup_server_message_set_status(e.msg, 503, nullptr);
                        soup_server_message_unpause(e.msg);
                    }
                } else {
                    d->server->reply(e.msg, d->reply, e.path, e.started);
                    soup_server_message_unpause(e.msg);
                }
                // Comes last, as it may destroy the message. The Exchange survives it through the
                // Delivery's pointer.
                g_object_unref(e.msg);
                return G_SOURCE_REMOVE;
            },
            new Delivery{this, exchange, std::move(r)}, nullptr);
    });
    if (!queued) {
        // The queue was seen with room in early(), but other uploads may have filled it since. The
        // job was not taken, so the reference meant for its delivery is given back here.
        g_object_unref(msg);
        return refuse({429, kBusyMessage});
    }
    soup_server_message_pause(msg);
    watch_client(exchange);
}

// A client that hangs up while its transcription waits or runs cancels it: libsoup reads nothing from a
// paused message, so the socket is watched here for the end of its stream.
void Server::watch_client(const std::shared_ptr<Exchange>& exchange) {
    const auto gone = +[](SoupServerMessage* m, gpointer) {
        if (std::shared_ptr<Exchange>* e = exchange_of(m)) {
            (*e)->finished = true;
            (*e)->cancel->store(true);
        }
    };
    // Both signals can also come after a normal answer; the flags are then set with no effect, as
    // the delivery is over.
    g_signal_connect(exchange->msg, "disconnected", G_CALLBACK(gone), nullptr);
    g_signal_connect(exchange->msg, "finished", G_CALLBACK(gone), nullptr);
    GSocket* socket = soup_server_message_get_socket(exchange->msg);
    if (socket == nullptr) return;
    exchange->watch = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    // A weak pointer, because the Exchange holds the source: a strong one would make a cycle and
    // keep both alive.
    auto* weak = new std::weak_ptr<Exchange>(exchange);
    g_source_set_callback(exchange->watch, G_SOURCE_FUNC(+[](GSocket* s, GIOCondition, gpointer p) -> gboolean {
                              const std::shared_ptr<Exchange> e = static_cast<std::weak_ptr<Exchange>*>(p)->lock();
                              if (!e) return G_SOURCE_REMOVE;
                              char byte = 0;
                              // MSG_PEEK leaves the byte for libsoup to read, and MSG_DONTWAIT
                              // keeps the main loop from blocking. A result of 0 is the end of the
                              // stream.
                              const ssize_t n = ::recv(g_socket_get_fd(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                              if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
                              // Data (a pipelined request) says nothing of a hang-up; the watch has done what it can.
                              if (n == 0 || n < 0) e->cancel->store(true);
                              // Unread data would keep the socket readable and fire this source
                              // again and again, so it is removed in that case as well.
                              return G_SOURCE_REMOVE;
                          }),
                          weak, [](gpointer p) { delete static_cast<std::weak_ptr<Exchange>*>(p); });
    g_source_attach(exchange->watch, context_);
}

// Listens, runs the main loop until SIGINT or SIGTERM, then disconnects. Returns 1 when it cannot
// listen and 0 after a signal.
int Server::run() {
    // The trailing space makes libsoup append its own name and version to the header.
    GPtr<SoupServer> server(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "lumaro-whisper ", nullptr)));
    soup_server_add_early_handler(server.get(), kAudioPrefix, on_early, this, nullptr);
    // libsoup picks one handler entry by path for both stages, so the audio paths need both callbacks.
    soup_server_add_handler(server.get(), kAudioPrefix, on_request, this, nullptr);
    soup_server_add_handler(server.get(), nullptr, on_request, this, nullptr);
    // The GLib call below parses numeric addresses and resolves no names, so "localhost" is
    // translated first; other hosts must be literal IP addresses.
    const std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
    GPtr<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
    GPtr<GSocketAddress> socket_address(g_inet_socket_address_new(address.get(), static_cast<guint16>(options_.port)));
    GError* error = nullptr;
    if (!soup_server_listen(server.get(), socket_address.get(), static_cast<SoupServerListenOptions>(0), &error)) {
        std::cerr << "lumaro-whisper serve: cannot listen on " << options_.host << " port " << options_.port << ": "
                  << error->message << "\n";
        g_error_free(error);
        return 1;
    }
    // Asks libsoup for the address in use rather than printing the options, so the line shows the
    // real port when port 0 let the system choose one.
    GSList* uris = soup_server_get_uris(server.get());
    std::string url = "http://" + options_.host;
    if (uris != nullptr) {
        char* text = g_uri_to_string(static_cast<GUri*>(uris->data));
        url = text;
        g_free(text);
        if (!url.empty() && url.back() == '/') url.pop_back();
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    std::cout << "Listening on " << url << std::endl;
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    const auto quit = +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        // Returning G_SOURCE_REMOVE would make the g_source_remove calls below look for a source
        // that is already gone.
        return G_SOURCE_CONTINUE;  // removed below, once the loop has ended
    };
    const guint on_int = g_unix_signal_add(SIGINT, quit, loop);
    const guint on_term = g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    g_source_remove(on_int);
    g_source_remove(on_term);
    soup_server_disconnect(server.get());
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    GPtr<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
    return address && g_inet_address_get_is_loopback(address.get());
}

// True for numeric IPv4 and IPv6 addresses; names give false, "localhost" included.
bool is_ip_address(const std::string& host) {
    GPtr<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
    return address != nullptr;
}

int run_server(const ServerOptions& options) {
    // A client that hangs up is a failed write to its socket, never the end of the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Uploads stay where only this user can read them, and go with the server.
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards. An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumaro-whisper-serve-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "lumaro-whisper serve: cannot create a folder for uploads in " << (tmp && *tmp ? tmp : "/tmp")
                  << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    int status = 1;
    {
        // The inner block destroys the server, with its queue and the uploads it holds, before the
        // folder is removed.
        Server server(options, pattern);
        status = server.run();
    }
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return status;
}

}  // namespace lumaro::whisper::serve
