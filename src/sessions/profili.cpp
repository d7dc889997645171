/*
 * Keeps the saved sessions as a JSON array in the config folder and removes password fields before
 * writing. The combined functions write the file first and then change the keyring; if the keyring
 * throws ErrorePortachiavi, they write the previous list back. Saving turns that failure into a
 * message, while deleting rethrows it.
 */
#include "sessions/profili.h"

#include <filesystem>
#include <iostream>

#include "base/i18n.h"
#include "sessions/portachiavi.h"

namespace ormeggio {

std::string FILE_PROFILI() {
    return CARTELLA_CONFIG() + "/profili.json";
}

namespace {

// Entries without a string nome are dropped on load, so later code can read nome as a string, as
// aggiorna_ultimi_percorsi does.
bool e_profilo(const Json& voce) {
    if (!voce.is_object()) return false;
    auto it = voce.find("nome");
    return it != voce.end() && it->is_string();
}

// "ha_password_salvata" dice solo se ci sono password nel portachiavi; ogni
// altro campo che nomina una password è un segreto e non finisce su disco.
bool campo_segreto(const std::string& chiave) {
    // Any key containing "password" is dropped, e.g. "password" or "sudo_password"; only the
    // "ha_password_salvata" flag is kept.
    return chiave != "ha_password_salvata" && chiave.find("password") != std::string::npos;
}

Json senza_segreti(const Json& profilo) {
    if (!profilo.is_object()) return profilo;
    Json pulito = Json::object();
    for (auto it = profilo.begin(); it != profilo.end(); ++it)
        if (!campo_segreto(it.key())) pulito[it.key()] = it.value();
    return pulito;
}

}  // namespace

std::vector<Json> carica_profili() {
    std::vector<Json> profili;
    auto j = leggi_json(FILE_PROFILI());
    // A missing or unreadable file, or one that is not an array, gives an empty list.
    if (!j || !j->is_array()) return profili;
    for (auto& voce : *j)
        if (e_profilo(voce)) profili.push_back(std::move(voce));
    return profili;
}

void salva_profili(const std::vector<Json>& profili) {
    crea_cartella_config();
    Json lista = Json::array();
    for (const auto& p : profili) lista.push_back(senza_segreti(p));
    scrivi_privato(FILE_PROFILI(), testo_json(lista));
}

void aggiorna_ultimi_percorsi(const std::optional<std::string>& nome_profilo,
                              const std::string& percorso_remoto,
                              const std::string& percorso_locale) {
    // The file is read again here instead of using a list in memory; only the first entry with
    // that name is updated, and when there is no name or no match nothing is written.
    if (!nome_profilo || nome_profilo->empty()) return;
    auto profili = carica_profili();
    for (auto& p : profili) {
        if (p["nome"].get_ref<const std::string&>() != *nome_profilo) continue;
        p["percorso"] = percorso_remoto;
        p["percorso_locale"] = percorso_locale;
        salva_profili(profili);
        return;
    }
}

namespace {

// Rimette nel file la lista di prima, quando il portachiavi ha ceduto dopo la scrittura.
void ripristina_profili(const std::vector<Json>& profili) {
    try {
        salva_profili(profili);
    } catch (const std::exception& e) {
        std::cerr << "Sessioni salvate non ripristinate: " << e.what() << std::endl;
    }
}

// Turns a write failure into a translated message; nullopt means the file was written.
std::optional<std::string> scrivi_profili(const std::vector<Json>& profili) {
    try {
        salva_profili(profili);
    } catch (const std::exception& e) {
        return t("Impossibile salvare le sessioni:\n{e}", {{"e", e.what()}});
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> salva_profili_e_password(const std::vector<Json>& nuovi,
                                                    const std::vector<Json>& precedenti,
                                                    const std::string& nome,
                                                    const PasswordProfilo& password) {
    if (auto errore = scrivi_profili(nuovi)) return errore;
    try {
        // When passwords are not to be saved, both are deleted; without sudo, only the sudo
        // password is deleted.
        if (password.salva) {
            salva_password(nome, "ssh", password.ssh);
            if (password.usa_sudo)
                salva_password(nome, "sudo", password.sudo);
            else
                elimina_password(nome, "sudo");
        } else {
            elimina_password_profilo(nome);
        }
    } catch (const ErrorePortachiavi& e) {
        ripristina_profili(precedenti);
        return t("Portachiavi di sistema non disponibile:\n{e}", {{"e", e.what()}});
    }
    return std::nullopt;
}

std::optional<std::string> elimina_profilo_e_password(const std::vector<Json>& nuovi,
                                                      const std::vector<Json>& precedenti,
                                                      const std::string& nome) {
    if (auto errore = scrivi_profili(nuovi)) return errore;
    try {
        elimina_password_profilo(nome);
    } catch (const ErrorePortachiavi&) {
        ripristina_profili(precedenti);
        // Unlike the save path, a keyring error here reaches the caller after the file has been
        // restored.
        throw;
    }
    return std::nullopt;
}

void elimina_password_profilo(const std::string& nome) {
    // If deleting the ssh password throws, the sudo one is not attempted.
    elimina_password(nome, "ssh");
    elimina_password(nome, "sudo");
}

}  // namespace ormeggio
