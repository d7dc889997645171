// Il modulo di accesso: le sessioni salvate (elenco, caricamento nel modulo,
// salvataggio con le password nel portachiavi, eliminazione).
#include <algorithm>
#include <iostream>

#include "base/i18n.h"
#include "sessions/impostazioni.h"
#include "sessions/login_frame.h"
#include "sessions/portachiavi.h"
#include "sessions/profili.h"
#include "tk/tk.h"

namespace ormeggio {

using modulo_accesso::campo_testo;
using modulo_accesso::rifila;

namespace {

// True only when the key exists and holds a JSON boolean true; a string "true" or the number 1
// reads as false.
bool campo_booleano(const Json& p, const char* chiave) {
    auto it = p.find(chiave);
    return it != p.end() && it->is_boolean() && it->get<bool>();
}

// Gives the port as text for the entry field: integers are printed, a string is returned unchecked
// (leggi_porta checks it on save or connect), and a missing or other-typed value becomes "22".
std::string testo_porta(const Json& p) {
    auto it = p.find("porta");
    if (it == p.end()) return "22";
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
    if (it->is_string()) return it->get<std::string>();
    return "22";
}

}  // namespace

// The listbox is rebuilt in the order of profili, so a listbox index is an index into profili;
// _sessione_selezionata, _elimina_profilo and the reselection in _salva_profilo rely on this.
void LoginFrame::_popola_lista_sessioni() {
    tk::chiama(lista_sessioni, "delete", 0, "end");
    for (const auto& p : profili)
        tk::chiama(lista_sessioni, "insert", "end", campo_testo(p, "nome", ""));
}

void LoginFrame::_sessione_selezionata() {
    auto selezione = tk::dividi_lista(tk::chiama(lista_sessioni, "curselection"));
    if (selezione.empty()) return;
    size_t i = static_cast<size_t>(std::atoi(selezione.front().c_str()));
    // An index past the end of profili is ignored, so a stale selection loads nothing.
    if (i >= profili.size()) return;
    Json profilo = profili[i];
    _carica_profilo(profilo);
}

// Fills the form from one saved record and makes its name the current profile, so a later save or
// connect is tied to it; an empty local folder falls back to the default local folder.
void LoginFrame::_carica_profilo(const Json& profilo) {
    const std::string nome = campo_testo(profilo, "nome", "");
    nome_profilo_corrente = nome;
    var_nome->set(nome);
    var_host->set(campo_testo(profilo, "host", ""));
    var_porta->set(testo_porta(profilo));
    var_utente->set(campo_testo(profilo, "utente", ""));
    var_chiave->set(campo_testo(profilo, "chiave", ""));
    var_percorso->set(campo_testo(profilo, "percorso", percorso_remoto_predefinito()));
    std::string locale = campo_testo(profilo, "percorso_locale", "");
    var_percorso_locale->set(!locale.empty() ? locale : cartella_locale_predefinita());
    var_usa_sudo->set_bool(campo_booleano(profilo, "usa_sudo"));
    _aggiorna_stato_sudo();
    const bool salvata = campo_booleano(profilo, "ha_password_salvata");
    var_salva_password->set_bool(salvata);
    // Passwords are read from the keyring only when the record says they were saved; otherwise
    // both fields are emptied so the previous session's passwords do not stay in the form.
    if (salvata) {
        try {
            auto ssh = carica_password(nome, "ssh");
            auto sudo = carica_password(nome, "sudo");
            // A missing keyring entry leaves the field empty; on success the status line is
            // cleared by setting empty text.
            var_password->set(ssh.value_or(""));
            var_sudo_password->set(sudo.value_or(""));
            _mostra_stato("", "red");
        } catch (const ErrorePortachiavi& e) {
            // On a keyring error both fields are emptied, so no password from the previous session
            // remains.
            var_password->set("");
            var_sudo_password->set("");
            _mostra_stato(
                t("Portachiavi di sistema non raggiungibile, password non recuperata: {e}",
                  {{"e", e.what()}}),
                "red");
        }
    } else {
        var_password->set("");
        var_sudo_password->set("");
    }
}

// Forgetting the current name means the next save adds a new entry instead of replacing the one
// that was loaded.
void LoginFrame::_nuovo_profilo() {
    nome_profilo_corrente.reset();
    tk::chiama(lista_sessioni, "selection", "clear", 0, "end");
    for (auto* v :
         {&var_nome, &var_host, &var_utente, &var_password, &var_chiave, &var_sudo_password})
        (*v)->set("");
    var_porta->set("22");
    var_percorso->set(percorso_remoto_predefinito());
    var_percorso_locale->set(cartella_locale_predefinita());
    var_usa_sudo->set_bool(false);
    var_salva_password->set_bool(false);
    _aggiorna_stato_sudo();
}

// Builds the record that goes to the file and throws ErroreModulo when the description is empty or
// the port is invalid; host and user are not required here, unlike in _connetti. Passwords are not
// part of it, only the ha_password_salvata flag.
Json LoginFrame::_raccogli_profilo() {
    const std::string nome = rifila(var_nome->get());
    if (nome.empty())
        throw ErroreModulo(t("La descrizione della sessione è obbligatoria per salvarla."));
    auto porta = leggi_porta(var_porta->get());
    if (!porta) throw ErroreModulo(t("Porta non valida."));
    std::string remoto = rifila(var_percorso->get());
    if (remoto.empty()) remoto = percorso_remoto_predefinito();
    std::string locale = rifila(var_percorso_locale->get());
    if (locale.empty()) locale = cartella_locale_predefinita();

    Json r = Json::object();
    r["nome"] = nome;
    r["host"] = rifila(var_host->get());
    // The port is stored as an integer, so testo_porta reads it back through its integer branch.
    r["porta"] = *porta;
    r["utente"] = rifila(var_utente->get());
    r["chiave"] = rifila(var_chiave->get());
    r["percorso"] = remoto;
    r["percorso_locale"] = locale;
    r["usa_sudo"] = var_usa_sudo->get_bool();
    r["ha_password_salvata"] = var_salva_password->get_bool();
    return r;
}

bool LoginFrame::_salva_profilo(bool con_password, bool rinomina_permessa) {
    Json record;
    try {
        record = _raccogli_profilo();
    } catch (const ErroreModulo& e) {
        _mostra_stato(e.what(), "red");
        return false;
    }
    // Only with rinomina_permessa does the entry under the current name get replaced. Example:
    // "web" is loaded and renamed "web2"; with false both "web" and "web2" stay in the list, with
    // true "web" is removed.
    const std::optional<std::string> vecchio =
        rinomina_permessa ? nome_profilo_corrente : std::nullopt;
    const std::string nuovo = record["nome"].get<std::string>();
    const bool rinomina = vecchio && *vecchio != nuovo;

    std::vector<Json> lista = profili;
    // Removing every entry with the new name (and the old one on rename) before appending keeps
    // names unique.
    std::erase_if(lista, [&](const Json& p) {
        const std::string n = campo_testo(p, "nome", "");
        return n == nuovo || (vecchio && n == *vecchio);
    });
    lista.push_back(record);
    // Ordine senza riguardo per maiuscole, anche fuori dall'ASCII: lo fa Tcl.
    std::vector<std::pair<std::string, Json>> chiavi;
    chiavi.reserve(lista.size());
    for (auto& p : lista)
        chiavi.emplace_back(tk::chiama("string", "tolower", campo_testo(p, "nome", "")),
                            std::move(p));
    // stable_sort keeps the relative order of names that differ only in case, e.g. an existing
    // "Alfa" stays ahead of a new "alfa".
    std::stable_sort(chiavi.begin(), chiavi.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    lista.clear();
    for (auto& [chiave, p] : chiavi) lista.push_back(std::move(p));

    // Le password del nome nuovo vanno con il file; quelle del vecchio si
    // cancellano solo dopo.
    const PasswordProfilo password{var_salva_password->get_bool(), var_password->get(),
                                   var_usa_sudo->get_bool(), var_sudo_password->get()};
    // Without passwords only the file is written; with them, salva_profili_e_password writes the
    // file, then the keyring, and puts the previous list back in the file if the keyring fails.
    if (!con_password) {
        // Solo il file: le password restano quelle che erano.
        try {
            salva_profili(lista);
        } catch (const std::exception& e) {
            _mostra_stato(t("Impossibile salvare le sessioni:\n{e}", {{"e", e.what()}}), "red");
            return false;
        }
    } else if (auto errore = salva_profili_e_password(lista, profili, nuovo, password)) {
        _mostra_stato(*errore, "red");
        return false;
    }
    // Memory and the current name change only after a successful write, so a failure leaves
    // profili as it was.
    profili = std::move(lista);
    nome_profilo_corrente = nuovo;
    _popola_lista_sessioni();
    // Sorting may have moved the saved entry, so it is looked up by name to select it and scroll
    // to it.
    for (size_t i = 0; i < profili.size(); ++i) {
        if (campo_testo(profili[i], "nome", "") == nuovo) {
            tk::chiama(lista_sessioni, "selection", "clear", 0, "end");
            tk::chiama(lista_sessioni, "selection", "set", i);
            tk::chiama(lista_sessioni, "see", i);
            break;
        }
    }
    // The old name's passwords are deleted only after those of the new name are stored, and only
    // when passwords were saved.
    if (rinomina && con_password) elimina_password_profilo(*vecchio);
    _mostra_stato(t("Profilo \"{nome}\" salvato.", {{"nome", nuovo}}), "green");
    return true;
}

void LoginFrame::_elimina_profilo() {
    auto selezione = tk::dividi_lista(tk::chiama(lista_sessioni, "curselection"));
    // No selection is mapped to profili.size(), so it takes the same "nothing selected" branch as
    // an out-of-range index.
    size_t i = selezione.empty() ? profili.size()
                                 : static_cast<size_t>(std::atoi(selezione.front().c_str()));
    if (i >= profili.size()) {
        tk::informa(t("Nessuna selezione"), t("Seleziona un profilo da eliminare."),
                    tk::chiama("winfo", "toplevel", percorso));
        return;
    }
    _elimina_profilo_per_nome(campo_testo(profili[i], "nome", ""));
}

void LoginFrame::_elimina_profilo_per_nome(const std::string& nome) {
    if (!tk::chiedi_si_no(t("Conferma"), t("Eliminare il profilo \"{nome}\"?", {{"nome", nome}}),
                          "question", tk::chiama("winfo", "toplevel", percorso)))
        return;
    // Se il portachiavi non cancella, il profilo torna nel file e l'errore prosegue.
    std::vector<Json> lista = profili;
    std::erase_if(lista, [&](const Json& p) { return campo_testo(p, "nome", "") == nome; });
    // A returned message means the file was not written; on success the form is cleared to a blank
    // new profile.
    if (auto errore = elimina_profilo_e_password(lista, profili, nome)) {
        _mostra_stato(*errore, "red");
        return;
    }
    profili = std::move(lista);
    _popola_lista_sessioni();
    _nuovo_profilo();
}

}  // namespace ormeggio
