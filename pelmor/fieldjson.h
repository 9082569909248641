// Row values between Firebird fields and JSON, both ways: how a field is read into a reply, and how a
// request's JSON value is bound to the parameter that writes a column (see the table in threadsync.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "fbclient/fbfield.h"
#include "fbclient/fbquery.h"
#include "pelmor/rowstatement.h"

namespace kovira::pelmor {

// The field's value as a JSON value of its column's kind; NULL as that kind's empty value.
nlohmann::ordered_json FieldToJSON(const TFbField& AField);
// Appends FieldToJSON's value written as JSON text, without building the JSON value.
void AppendFieldJSON(std::string& AText, const TFbField& AField);

// Binds the members of a JSON object to the statement's parameters of the same names; null binds nothing.
// Anything but an object or null raises EInvalidRequest.
void BindParams(TFbQuery& AQuery, const nlohmann::ordered_json& AParams);
// Binds one member of a row body to the parameter AParam of the statement that writes AColumn, in the form
// the column takes, so that what a row read gives for it comes back as the same value. A value the column
// cannot take whole raises EInvalidRequest naming AMember: one the database would refuse, and one it would
// store changed (a text or binary value longer than the column, trailing blanks or zero bytes included; a
// number with more decimal places than the column keeps, as a fraction in an integer column). A number
// goes into a text column as its JSON text.
void BindMember(TFbQuery& AQuery, const std::string& AParam, const std::string& AMember,
                const TTableColumn& AColumn, const nlohmann::ordered_json& AValue);

}  // namespace kovira::pelmor
