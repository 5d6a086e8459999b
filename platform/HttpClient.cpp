// HTTPS GET over libcurl (see HttpClient.h).
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

// Performs one blocking HTTPS GET and turns every outcome into an HttpResult. HttpGet checks the
// address, sets up a libcurl handle of its own and runs it. While curl_easy_perform runs, libcurl
// calls back into OnBody, which collects the body up to the cap, and OnProgress, which polls the
// cancel flag. Both share one Transfer on HttpGet's stack. ErrorText then maps the libcurl code,
// together with what the Transfer recorded, to a fixed text.
constexpr const char* kUserAgent = "Quillfen/1.0";

// curl_global_init is not safe to race; the first request runs it once.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct Transfer {
    std::string body;
    size_t maxBody = 0;
    bool overCap = false;
    const std::atomic<bool>* cancel = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // The body never grows past maxBody, so this subtraction cannot wrap. With a cap of 262144 and
    // 262000 bytes held, 144 are left and a chunk of 145 is refused whole.
    if (n > t->maxBody - t->body.size()) {
        t->overCap = true;
        return 0; // any other count than n makes libcurl stop with a write error
    }
    t->body.append(data, n);
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return t->cancel && t->cancel->load() ? 1 : 0;
}

std::string ErrorText(CURLcode code, bool gotResponse, const Transfer& t) {
    // Tested before the code, because a stop by OnBody reaches here as a plain write error and
    // would otherwise read as a network error.
    if (t.overCap)
        return "Response too large";
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: return "Cancelled";
    case CURLE_OPERATION_TIMEDOUT: return "Request timed out";
    case CURLE_UNSUPPORTED_PROTOCOL: return "Address is not https";
    case CURLE_URL_MALFORMAT: return "Bad URL";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return "Connection failed";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return "Certificate not trusted";
    case CURLE_TOO_MANY_REDIRECTS: return "Too many redirects";
    case CURLE_PARTIAL_FILE: return "Incomplete response";
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        // A server that closes after the headers ended the body early.
        if (gotResponse)
            return "Incomplete response";
        break;
    default: break;
    }
    return std::string("Network error: ") + curl_easy_strerror(code);
}

} // namespace

bool IsHttpsAddress(const std::string& url) {
    if (url.compare(0, 8, "https://") != 0 || url.size() <= 8)
        return false;
    // Unsigned, so that bytes from 0x80 up do not turn negative and count as control bytes.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

HttpResult HttpGet(const std::string& url, const HttpLimits& limits) {
    HttpResult result;
    if (!IsHttpsAddress(url)) {
        result.error = "Bad URL";
        return result;
    }
    InitCurlOnce();
    CurlEasy curl(curl_easy_init());
    if (!curl) {
        result.error = "Network error: no handle";
        return result;
    }
    Transfer t;
    t.maxBody = limits.maxBodyBytes;
    t.cancel = limits.cancel;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Worker threads must not get SIGALRM from name resolution time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // IsHttpsAddress saw just the first address, so libcurl itself has to refuse a redirect to
    // another scheme.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!limits.caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, limits.caFile.c_str());
    // Loopback never goes through a proxy named in the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeoutMs));
    // Stops early when the server announces a length over the cap; OnBody catches a body whose
    // length was not announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // libcurl leaves the progress callback uncalled unless this is 0, and cancel would then have
    // no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Folds libcurl's early refusal into the same flag OnBody sets, so both give the same text.
    if (code == CURLE_FILESIZE_EXCEEDED)
        t.overCap = true;
    if (code != CURLE_OK || t.overCap) {
        result.error = ErrorText(code, status > 0, t);
        result.status = 0;
        return result;
    }
    result.status = static_cast<int32_t>(status);
    result.body = std::move(t.body);
    return result;
}
