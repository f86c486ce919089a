// QORWinHttpError.cpp - WinHTTP's error codes as result codes and words.
#include "platform/http/QORWinHttpError.h"
// QORCompat.h brings windows.h, which winhttp.h needs first.
#include <winhttp.h>

#include "platform/http/QORHttpClient.h"

int QORWinHttpError::Result(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return QORHttpError_BadArgument;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return QORHttpError_Refused;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return QORHttpError_Resolve;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return QORHttpError_Tls;
        case ERROR_WINHTTP_TIMEOUT:
            return QORHttpError_Timeout;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HEADER_NOT_FOUND:
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return QORHttpError_Broken;
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return QORHttpError_Cancelled;
        default:
            return QORHttpError_Other;
    }
}

std::string QORWinHttpError::Text(DWORD error) {
    std::string text = "WinHTTP error " + std::to_string(error);
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleA("winhttp.dll"), error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string words = length && message ? std::string(message, length) : std::string();
    if (message) LocalFree(message);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
    return words.empty() ? text : text + ": " + words;
}
