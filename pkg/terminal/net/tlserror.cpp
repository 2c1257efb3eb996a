#include "pkg/terminal/net/tlserror.hpp"

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "pkg/terminal/net/pollfd.hpp"

namespace terminal::net {

namespace {

// X509_V_ERR_* codes run from 0 to the low hundreds in OpenSSL 3; larger
// ones share one sentinel.
constexpr long kVerifyCodes = 128;
constexpr int kAlertCodes = 256;
// OpenSSL reports a received alert as the SSL library reason
// SSL_AD_REASON_OFFSET + the alert's description code.
constexpr int kAlertReasonBase = SSL_AD_REASON_OFFSET;

// The alert's name in words (RFC 8446 section 6): OpenSSL 3.0 names the
// TLS 1.2 alerts only.
std::string alertName(int code) {
  switch (code) {
    case TLS13_AD_MISSING_EXTENSION:
      return "missing extension";
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return "certificate required";
    case TLS1_AD_UNKNOWN_PSK_IDENTITY:
      return "unknown PSK identity";
    case TLS1_AD_NO_APPLICATION_PROTOCOL:
      return "no application protocol";
    case TLS1_AD_INAPPROPRIATE_FALLBACK:
      return "inappropriate fallback";
    default:
      break;
  }
  std::string name = SSL_alert_desc_string_long(code);
  if (name == "unknown") return fmt::format("alert {}", code);
  return name;
}

const std::array<base::Error, kVerifyCodes + 1>& verifyTable() {
  static const auto table = [] {
    std::array<base::Error, kVerifyCodes + 1> t;
    for (long i = 0; i < kVerifyCodes; ++i) {
      t[i] = base::Error::Sentinel(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(i)));
    }
    t[kVerifyCodes] = base::Error::Sentinel("tls: failed to verify certificate");
    return t;
  }();
  return table;
}

const std::array<base::Error, kAlertCodes>& alertTable() {
  static const auto table = [] {
    std::array<base::Error, kAlertCodes> t;
    for (int i = 0; i < kAlertCodes; ++i) {
      std::string name = alertName(i);
      t[i] = base::Error::Sentinel(fmt::format("tls: received alert: {}", name));
    }
    return t;
  }();
  return table;
}

bool isNameMismatch(long v) {
  return v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH || v == X509_V_ERR_EMAIL_MISMATCH;
}

// A certificate that is out of its validity period or otherwise unusable
// for this purpose, as opposed to one whose issuer is not trusted.
bool isInvalidCert(long v) {
  switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return true;
    default:
      return false;
  }
}

// Reasons OpenSSL gives when the bytes in front of it are not a TLS record
// header at all: a version field that is no TLS version, an HTTP request
// line, a length beyond any record.
bool isNotRecordReason(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
      return true;
    default:
      return false;
  }
}

// The name the certificate was checked against, for the mismatch text.
std::string expectedName(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    std::string s = ip;
    OPENSSL_free(ip);
    return s;
  }
  return "";
}

}  // namespace

const base::Error& VerifyError(long code) {
  const auto& t = verifyTable();
  if (code < 0 || code >= kVerifyCodes) return t[kVerifyCodes];
  return t[code];
}

const base::Error& AlertError(int code) { return alertTable()[static_cast<uint8_t>(code)]; }

std::optional<long> VerifyCodeOf(const base::Error& err) {
  const auto& t = verifyTable();
  for (base::Error e = err; e; e = e.Cause()) {
    for (long i = 0; i <= kVerifyCodes; ++i) {
      if (e == t[i]) return i == kVerifyCodes ? X509_V_ERR_UNSPECIFIED : i;
    }
  }
  return std::nullopt;
}

std::optional<int> AlertCodeOf(const base::Error& err) {
  const auto& t = alertTable();
  for (base::Error e = err; e; e = e.Cause()) {
    for (int i = 0; i < kAlertCodes; ++i) {
      if (e == t[i]) return i;
    }
  }
  return std::nullopt;
}

namespace {

// What the OpenSSL error codes of one failure say.
struct Reasons {
  bool verifyFailed = false, eof = false, notRecord = false;
  int alert = -1;
  unsigned long first = 0;

  void add(unsigned long e) {
    if (first == 0) first = e;
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) return;
    int reason = ERR_GET_REASON(e);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) verifyFailed = true;
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) eof = true;
    if (isNotRecordReason(reason)) notRecord = true;
    if (reason >= kAlertReasonBase && reason < kAlertReasonBase + kAlertCodes && alert < 0) {
      alert = reason - kAlertReasonBase;
    }
  }

  base::Error error(SSL* ssl) const {
    // Only a handshake that stopped on the verification reads its result:
    // with verification off the result is kept but ignored.
    if (verifyFailed) {
      long v = ssl ? SSL_get_verify_result(ssl) : X509_V_ERR_UNSPECIFIED;
      if (v == X509_V_OK) v = X509_V_ERR_UNSPECIFIED;
      const base::Error& sentinel = VerifyError(v);
      if (isNameMismatch(v) && ssl) {
        std::string name = expectedName(ssl);
        if (!name.empty()) {
          return base::Error::WithCause(fmt::format("{} (the certificate is not valid for {})", sentinel.Text(), name),
                                        sentinel);
        }
      }
      return sentinel;
    }
    if (alert >= 0) return AlertError(alert);
    if (notRecord) return ErrNotTLSRecord;
    if (eof) return base::ErrEOF;
    const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
    return base::Error::WithCause(fmt::format("tls: {}", reason ? reason : "unknown failure"), ErrTLSFailure);
  }
};

}  // namespace

base::Error tlsFailure(SSL* ssl, int ret, int sys_errno, std::string_view op) {
  int kind = SSL_get_error(ssl, ret);
  // Collect the whole queue: OpenSSL may stack a general reason on top of
  // the one that tells what happened.
  Reasons r;
  for (unsigned long e; (e = ERR_get_error()) != 0;) r.add(e);
  if (kind == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
  if (kind == SSL_ERROR_SYSCALL && r.first == 0) {
    // A TCP-level failure, or (errno 0) the peer closed without close_notify.
    if (sys_errno == 0) return base::ErrEOF;
    return SysError(op, sys_errno);
  }
  return r.error(ssl);
}

base::Error tlsErrorFromCode(SSL* ssl, unsigned long code) {
  Reasons r;
  r.add(code);
  return r.error(ssl);
}

base::Error describeTLS(std::string_view address, const base::Error& err) {
  const std::string& w = err.Text();
  std::string text;
  auto v = VerifyCodeOf(err);
  auto alert = AlertCodeOf(err);
  if (v && isNameMismatch(*v)) {
    text = fmt::format(
        "{}: the server's certificate is for another name: set the TLS server name, or ignore invalid certificates ({})",
        address, w);
  } else if (v && isInvalidCert(*v)) {
    text = fmt::format(
        "{}: the server's certificate isn't valid (expired, or not yet valid): ignore invalid certificates to connect "
        "all the same ({})",
        address, w);
  } else if (v) {
    text = fmt::format(
        "{}: the server's certificate is from a CA this computer doesn't trust: add the CA certificate in the "
        "connection's TLS settings, or ignore invalid certificates ({})",
        address, w);
  } else if (err.Is(ErrNotTLSRecord)) {
    text = fmt::format(
        "{} doesn't answer in TLS: it may be plain telnet; turn TLS off, or use the server's TLS port (often 992) ({})",
        address, w);
  } else if (alert && *alert == TLS13_AD_CERTIFICATE_REQUIRED) {
    text = fmt::format("{} wants a client certificate signed by a CA it trusts: set one in the connection's TLS settings ({})",
                       address, w);
  } else if (alert && (*alert == SSL_AD_BAD_CERTIFICATE || *alert == SSL_AD_UNKNOWN_CA ||
                       *alert == SSL_AD_CERTIFICATE_UNKNOWN)) {
    text = fmt::format("{} refused the client certificate: use one its CA signed ({})", address, w);
  } else {
    text = fmt::format("{}: TLS: {}", address, w);
  }
  return base::Error::WithCause(std::move(text), err);
}

bool isTLSError(const base::Error& err) {
  if (!err) return false;
  return err.Is(ErrNotTLSRecord) || err.Is(ErrTLSFailure) || VerifyCodeOf(err).has_value() ||
         AlertCodeOf(err).has_value();
}

}  // namespace terminal::net
