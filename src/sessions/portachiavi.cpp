/*
 * Forwards keyring calls to a table of functions from a module loaded on first use, and stores
 * profile passwords under SERVIZIO_KEYRING with account "name::type". Every call goes through
 * api(), which throws ErrorePortachiavi when the module or its symbol is missing.
 * _prova_portachiavi writes, rereads and deletes a test secret and reports the outcome as text
 * instead of throwing.
 */
#include "sessions/portachiavi.h"

#include <unistd.h>

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "base/version.h"
#include "sessions/moduli.h"
#include "sessions/portachiavi_modulo.h"

namespace ormeggio {

ErrorePortachiavi::~ErrorePortachiavi() = default;

namespace {

constexpr const char* TESTO_PROVA = "ormeggio-prova-portachiavi";

const ApiPortachiavi& api() {
    static const ApiPortachiavi* caricata = nullptr;
    static std::string errore;
    static std::once_flag una_volta;
    // call_once loads the module only once: a failed load is not retried, and every later call
    // throws with the same stored reason.
    std::call_once(una_volta, [] {
        auto f = reinterpret_cast<const ApiPortachiavi* (*)()>(
            simbolo_del_modulo("libormeggio_portachiavi.so", "ormeggio_api_portachiavi", &errore));
        if (f) caricata = f();
    });
    if (!caricata) throw ErrorePortachiavi("portachiavi non disponibile: " + errore);
    return *caricata;
}

// Used in failure messages: demangles the dynamic type name, keeps the raw name if that fails, and
// strips the namespace, e.g. "ormeggio::ErrorePortachiavi" becomes "ErrorePortachiavi".
std::string nome_tipo(const std::exception& e) {
    int stato = 0;
    char* chiaro = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &stato);
    std::string nome = stato == 0 && chiaro ? chiaro : typeid(e).name();
    std::free(chiaro);
    const std::string prefisso = "ormeggio::";
    if (nome.rfind(prefisso, 0) == 0) nome.erase(0, prefisso.size());
    return nome;
}

}  // namespace

// E.g. profile "web" and type "ssh" give the account "web::ssh".
std::string _chiave(const std::string& nome_profilo, const std::string& tipo) {
    return nome_profilo + "::" + tipo;
}

void salva_segreto(const std::string& servizio, const std::string& account,
                   const std::string& segreto, const std::string& etichetta) {
    api().salva(servizio, account, segreto, etichetta);
}

std::optional<std::string> carica_segreto(const std::string& servizio, const std::string& account) {
    return api().carica(servizio, account);
}

bool elimina_segreto(const std::string& servizio, const std::string& account) {
    return api().elimina(servizio, account);
}

std::string nome_backend_portachiavi() { return api().nome_backend(); }

void salva_password(const std::string& nome_profilo, const std::string& tipo,
                    const std::string& password) {
    salva_segreto(SERVIZIO_KEYRING, _chiave(nome_profilo, tipo), password,
                  std::string(SERVIZIO_KEYRING) + ": password " + tipo + " di " + nome_profilo);
}

std::optional<std::string> carica_password(const std::string& nome_profilo,
                                           const std::string& tipo) {
    return carica_segreto(SERVIZIO_KEYRING, _chiave(nome_profilo, tipo));
}

void elimina_password(const std::string& nome_profilo, const std::string& tipo) {
    // The result of elimina_segreto is ignored, so deleting an entry that does not exist is not an
    // error here.
    elimina_segreto(SERVIZIO_KEYRING, _chiave(nome_profilo, tipo));
}

std::pair<bool, std::string> _prova_portachiavi() {
    try {
        const std::string servizio = std::string(APP_NAME) + "-selftest";
        // Una voce per processo: due prove insieme (due programmi, o un programma
        // e la prova del pacchetto) non si tolgono la voce a vicenda.
        const std::string account = "prova-" + std::to_string(::getpid());
        const std::string backend = nome_backend_portachiavi();
        salva_segreto(servizio, account, TESTO_PROVA, servizio + ": voce di prova");
        std::optional<std::string> riletto;
        try {
            riletto = carica_segreto(servizio, account);
        } catch (...) {
            try {
                elimina_segreto(servizio, account);
            } catch (...) {
            }
            throw;
        }
        elimina_segreto(servizio, account);
        // A missing value compares unequal to the test text, so it also counts as a failure and is
        // shown as None.
        if (riletto != TESTO_PROVA)
            return {false, "FALLITO (backend " + backend + ": riletto " +
                               (riletto ? "'" + *riletto + "'" : std::string("None")) + ")"};
        return {true, "OK (backend " + backend + ")"};
    } catch (const std::exception& e) {
        try {
            // Building the message can throw as well; then the generic text below is returned.
            return {false, "FALLITO (" + nome_tipo(e) + ": " + e.what() + ")"};
        } catch (...) {
        }
    } catch (...) {
    }
    return {false, "FALLITO (errore sconosciuto)"};
}

}  // namespace ormeggio
