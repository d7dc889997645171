// Il modulo di accesso: la connessione su un thread di lavoro, la domanda sulla
// chiave dell'host cambiata, l'errore e l'annullamento.
#include <future>
#include <iostream>
#include <thread>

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

// Sul thread di lavoro: fa la domanda sul thread UI e ne attende la risposta. Un
// passaggio scartato (modulo sparito) rompe la promessa: vale come "No".
bool chiedi_chiave_cambiata(const std::weak_ptr<LoginFrame>& debole, const ssh::ChiaveHost& chiave,
                            const VerificaChiave& verifica) {
    auto promessa = std::make_shared<std::promise<bool>>();
    std::future<bool> risposta = promessa->get_future();
    tk::sul_thread_ui(debole, [debole, promessa, chiave, verifica] {
        bool si = false;
        try {
            if (auto self = debole.lock()) si = self->_chiedi_chiave_cambiata(chiave, verifica);
        } catch (const std::exception& e) {
            std::cerr << "Domanda sulla chiave dell'host: " << e.what() << std::endl;
        }
        promessa->set_value(si);
    });
    try {
        return risposta.get();
    } catch (const std::future_error&) {
        return false;
    }
}

// Le password di un accesso riuscito nel portachiavi. Un portachiavi che non
// risponde non ferma la connessione già aperta: lo si dice e basta.
void salva_password_dopo_accesso(const std::string& nome, const PasswordProfilo& p) {
    try {
        salva_password(nome, "ssh", p.ssh);
        if (p.usa_sudo)
            salva_password(nome, "sudo", p.sudo);
        else
            elimina_password(nome, "sudo");
    } catch (const std::exception& e) {
        std::cerr << "Password non salvata nel portachiavi: " << e.what() << std::endl;
    }
}

}  // namespace

void LoginFrame::_connetti() {
    if (_connessione_in_corso()) return;
    const std::string host = rifila(var_host->get());
    const std::string utente = rifila(var_utente->get());
    if (host.empty() || utente.empty()) {
        _mostra_stato(t("Host e utente sono obbligatori."), "red");
        return;
    }
    auto porta = leggi_porta(var_porta->get());
    if (!porta) {
        _mostra_stato(t("Porta non valida."), "red");
        return;
    }
    if (!nome_profilo_corrente) {
        for (const auto& p : profili) {
            auto h = p.find("host"), u = p.find("utente"), n = p.find("porta");
            if (h != p.end() && h->is_string() && *h == host && u != p.end() && u->is_string() &&
                *u == utente && n != p.end() && n->is_number_integer() &&
                n->get<long long>() == *porta) {
                nome_profilo_corrente = campo_testo(p, "nome", "");
                break;
            }
        }
    }
    // Le password da mettere nel portachiavi, e con quale nome, ad accesso riuscito.
    std::optional<std::pair<std::string, PasswordProfilo>> da_salvare;
    if (var_salva_password->get_bool()) {
        if (var_password->get().empty() && rifila(var_chiave->get()).empty()) {
            _mostra_stato(t("La password dovrebbe essere salvata ma non è stata recuperata dal "
                            "portachiavi. Reinseriscila e riprova."),
                          "red");
            return;
        }
        // Il profilo prima (un file che non si scrive ferma tutto), le password solo
        // dopo l'accesso: una sbagliata non sostituisce quella buona. Una descrizione
        // cambiata è una sessione nuova, non la sostituzione di quella caricata.
        if (!rifila(var_nome->get()).empty()) {
            if (!_salva_profilo(false, false)) return;
            da_salvare.emplace(*nome_profilo_corrente,
                               PasswordProfilo{true, var_password->get(), var_usa_sudo->get_bool(),
                                               var_sudo_password->get()});
        }
    }

    tk::chiama(btn_connetti, "configure", "-state", "disabled");
    _mostra_stato(t("Connessione in corso…"), "black");
    tk::chiama("pack", btn_annulla, "-side", "right", "-padx", tk::Obj{0, 8});
    auto tentativo = std::make_shared<std::atomic<bool>>(false);
    _tentativo = tentativo;

    DatiConnessione d = _dati_connessione(host, *porta, utente);
    CallbackAccesso callback = _notizie_connessione(tentativo, da_salvare);
    std::thread([d = std::move(d), callback = std::move(callback)] {
        accedi(d, callback);
    }).detach();
}

DatiConnessione LoginFrame::_dati_connessione(const std::string& host, long long porta,
                                              const std::string& utente) {
    DatiConnessione d;
    d.host = host;
    d.porta = porta;
    d.utente = utente;
    d.chiave = rifila(var_chiave->get());
    d.password = var_password->get();
    d.percorso_remoto = rifila(var_percorso->get());
    if (d.percorso_remoto.empty()) d.percorso_remoto = percorso_remoto_predefinito();
    d.cartella_locale_predefinita = cartella_locale_predefinita();
    d.percorso_locale = rifila(var_percorso_locale->get());
    if (d.percorso_locale.empty()) d.percorso_locale = d.cartella_locale_predefinita;
    d.usa_sudo = var_usa_sudo->get_bool();
    d.sudo_password = var_sudo_password->get();
    d.nome_profilo = nome_profilo_corrente;
    if (_cartelle_riconnessione) {
        d.percorso_remoto = _cartelle_riconnessione->first;
        d.percorso_locale = _cartelle_riconnessione->second;
        _cartelle_riconnessione.reset();
    }
    return d;
}

CallbackAccesso LoginFrame::_notizie_connessione(
    std::shared_ptr<std::atomic<bool>> tentativo,
    std::optional<std::pair<std::string, PasswordProfilo>> da_salvare) {
    // Il lavoro non tiene mai il modulo: ogni sua notizia passa dal thread UI.
    std::weak_ptr<LoginFrame> debole = weak_from_this();
    CallbackAccesso callback;
    callback.stato = [debole, tentativo](const std::string& testo) {
        tk::sul_thread_ui(debole, [debole, testo, tentativo] {
            if (auto self = debole.lock(); self && !*tentativo) self->_mostra_stato(testo, "black");
        });
    };
    callback.chiave_cambiata = [debole](const ssh::ChiaveHost& chiave,
                                        const VerificaChiave& verifica) {
        return chiedi_chiave_cambiata(debole, chiave, verifica);
    };
    callback.verifica_sudo = verifica_sudo;
    callback.connesso = [debole, da_salvare, tentativo](Connesso c) {
        tk::sul_thread_ui(debole, [debole, c = std::move(c), da_salvare, tentativo] {
            auto self = debole.lock();
            if (!self || *tentativo) {
                // Lasciato: la connessione arrivata tardi non serve a nessuno.
                try {
                    c.client->chiudi();
                } catch (...) {
                }
                return;
            }
            self->_tentativo.reset();
            tk::chiama("pack", "forget", self->btn_annulla);
            if (da_salvare) salva_password_dopo_accesso(da_salvare->first, da_salvare->second);
            try {
                self->on_connesso(c.client, c.sftp, c.percorso_remoto, c.percorso_locale,
                                  c.sudo_password, c.nome_profilo);
            } catch (const std::exception& e) {
                // La finestra non ha accettato la connessione: il modulo torna usabile.
                try {
                    c.client->chiudi();
                } catch (...) {
                }
                self->_errore_connessione(e.what());
            }
        });
    };
    callback.errore = [debole, tentativo](const std::string& messaggio) {
        tk::sul_thread_ui(debole, [debole, messaggio, tentativo] {
            if (auto self = debole.lock(); self && !*tentativo)
                self->_errore_connessione(messaggio);
        });
    };
    return callback;
}

bool LoginFrame::_chiedi_chiave_cambiata(const ssh::ChiaveHost& chiave,
                                         const VerificaChiave& verifica) {
    if (!tk::esiste(percorso)) return false;
    // Un tipo mai visto per l'host non vuol dire una chiave cambiata: lo si dice.
    const std::string testo =
        verifica.esito == EsitoHost::altro_tipo
            ? t("Il server {host} (porta {porta}) presenta una chiave di un tipo non ancora "
                "registrato.",
                {{"host", chiave.host}, {"porta", std::to_string(chiave.porta)}})
            : t("La chiave del server {host} (porta {porta}) non è quella registrata.",
                {{"host", chiave.host}, {"porta", std::to_string(chiave.porta)}});
    const std::string dettaglio = t(
        "Chiave registrata ({tipo_vecchio}):\n{vecchia}\n\nChiave presentata ora ({tipo_nuovo}):\n"
        "{nuova}\n\nÈ normale se il server è stato reinstallato o ha cambiato chiave; altrimenti "
        "qualcuno potrebbe intercettare la connessione per rubare la password. Nel dubbio "
        "rispondi No e chiedi a chi gestisce il server.\n\nAccettare la nuova chiave e "
        "connettersi?",
        {{"tipo_vecchio", verifica.tipo_vecchio},
         {"vecchia", verifica.impronta_vecchia},
         {"tipo_nuovo", chiave.tipo},
         {"nuova", verifica.impronta_nuova}});
    // Un'impronta spezzata su due righe non si confronta a colpo d'occhio.
    tk::chiama("option", "add", "*Dialog.dtl.wrapLength", "5i", "userDefault");
    const bool si = tk::chiedi_si_no(t("Chiave del server cambiata"), testo, "warning",
                                     tk::chiama("winfo", "toplevel", percorso), "no", dettaglio);
    // Il modulo può essere sparito mentre la domanda era aperta.
    return si && tk::esiste(percorso);
}

void LoginFrame::_errore_connessione(const std::string& messaggio) {
    _tentativo.reset();
    tk::chiama("pack", "forget", btn_annulla);
    _mostra_stato(t("Errore:\n{messaggio}", {{"messaggio", messaggio}}), "red");
    tk::chiama(btn_connetti, "configure", "-state", "normal");
}

void LoginFrame::_annulla_connessione() {
    if (!_tentativo) return;
    *_tentativo = true;
    _tentativo.reset();
    tk::chiama("pack", "forget", btn_annulla);
    _mostra_stato(t("Connessione annullata."), "black");
    tk::chiama(btn_connetti, "configure", "-state", "normal");
}

void LoginFrame::riconnetti(const std::string& percorso_remoto,
                            const std::string& percorso_locale) {
    _cartelle_riconnessione.emplace(percorso_remoto, percorso_locale);
    _connetti();
    // Un modulo che non è partito (campi non validi) non tiene le cartelle per dopo.
    _cartelle_riconnessione.reset();
}

}  // namespace ormeggio
