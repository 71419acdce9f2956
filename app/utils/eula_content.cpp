/*
 * Holds the agreement as one compile-time string and fingerprints it on request. GetHash goes
 * through HashOf, so the current text and any given text are hashed the same way.
 */
#include "app/utils/eula_content.hpp"

#include "engine/receive/audit/audit_signing.hpp"

namespace brevantix {

namespace {
// Adjacent literals join without a separator, so the space that ends a wrapped line is part of the
// text. Changing any character, even a space or line break, gives another hash, which then differs
// from the one kept for an earlier acceptance.
constexpr std::string_view kText =
    "BREVANTIX END USER LICENSE AGREEMENT\n"
    "\n"
    "By installing or using Brevantix you agree to these terms.\n"
    "\n"
    "1. Licence. You may install and use Brevantix on devices you own or control, for lawful purposes.\n"
    "\n"
    "2. Your files. Files you send travel directly between the devices taking part in a transfer. You are "
    "responsible for the files you send and receive and for having the right to share them.\n"
    "\n"
    "3. Accounts. When you sign in, the account service stores your e-mail address and the audit records your "
    "workspace asks for. Keep your credentials secret.\n"
    "\n"
    "4. Restrictions. You may not reverse engineer, resell or use Brevantix to infringe the rights of others.\n"
    "\n"
    "5. No warranty. Brevantix is provided \"as is\", without warranty of any kind. To the extent the law allows, "
    "the authors are not liable for any damages arising from its use.\n"
    "\n"
    "6. Changes. These terms may change with a new version; you will be asked to accept the new terms before "
    "using it.\n";
}  // namespace

std::string_view EulaContent::Text() {
    return kText;
}

std::string EulaContent::GetHash() {
    return HashOf(kText);
}

std::string EulaContent::HashOf(std::string_view text) {
    return Sha256LowerHex(text);
}

}  // namespace brevantix
