// English-to-Ukrainian texts of the API's endpoint and response descriptions.
#pragma once

#include <string>

namespace kovira {

enum TApiLanguage { alEnglish, alUkrainian };

// alUkrainian when the Accept-Language header asks for Ukrainian, alEnglish otherwise.
TApiLanguage LanguageFromAcceptHeader(const std::string& AHeader);
// The text in ALang; a text without a translation is returned unchanged.
std::string TranslateApiText(const std::string& AText, TApiLanguage ALang);

}  // namespace kovira
