#include "remote/remoto_pane.h"

#include <future>
#include <thread>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "tk/tk.h"

namespace ormeggio {

std::shared_ptr<RemotoPane> RemotoPane::crea(const std::string& master,
                                             std::shared_ptr<ssh::Connessione> client,
                                             std::shared_ptr<ssh::Sftp> sftp,
                                             const std::string& percorso_iniziale,
                                             std::optional<std::string> sudo_password,
                                             CallbackOccupato on_occupato,
                                             CallbackLibero on_libero) {
    std::shared_ptr<RemotoPane> p(new RemotoPane());
    p->motore =
        std::make_shared<Remoto>(std::move(client), std::move(sftp), std::move(sudo_password));
    p->percorso = percorso_iniziale;
    p->_on_occupato = on_occupato ? std::move(on_occupato) : [](const std::string&) {};
    p->_on_libero = on_libero ? std::move(on_libero)
                              : [](const std::optional<std::string>&, const std::string&) {};
    p->_chiave = "remoto";
    p->_costruisci(master, t("Remoto"));
    p->aggiorna();
    return p;
}

void RemotoPane::_lavoro(std::function<void(std::weak_ptr<RemotoPane>, unsigned long)> corpo) {
    const unsigned long richiesta = ++_richieste;
    std::weak_ptr<RemotoPane> debole = std::static_pointer_cast<RemotoPane>(shared_from_this());
    std::thread([debole, richiesta, corpo = std::move(corpo)] {
        corpo(debole, richiesta);
    }).detach();
}

namespace {

// Consegna al thread dell'interfaccia, se il pannello c'è ancora e la richiesta
// è ancora l'ultima.
void consegna(std::weak_ptr<RemotoPane> debole, unsigned long richiesta,
              std::function<void(RemotoPane&)> fn) {
    tk::sul_thread_ui([debole, richiesta, fn = std::move(fn)] {
        auto p = debole.lock();
        if (!p || !p->_richiesta_attuale(richiesta)) return;
        p->_consegnata = richiesta;
        fn(*p);
    });
}

}  // namespace

void RemotoPane::vai_a(const std::string& percorso) {
    if (percorso.empty()) {
        var_percorso->set(utf8_valido(this->percorso));
        return;
    }
    const std::string mostrato = utf8_valido(percorso);
    _on_occupato(t("Carico {percorso}…", {{"percorso", mostrato}}));
    auto motore_ = motore;
    _lavoro([motore_, percorso, mostrato](std::weak_ptr<RemotoPane> debole,
                                          unsigned long richiesta) {
        auto non_cartella = [&] {
            consegna(debole, richiesta, [mostrato](RemotoPane& p) {
                // Il campo torna alla cartella che l'elenco mostra ancora.
                p.var_percorso->set(utf8_valido(p.percorso));
                p._on_libero(t("{percorso} non è una cartella.", {{"percorso", mostrato}}), "red");
            });
        };
        // Il controllo con SFTP viaggia insieme all'elenco: con un server lontano
        // non costa un giro in più. Se l'utente SSH non può guardare, sudo forse
        // sì: il controllo si salta.
        auto controllo = std::async(std::launch::async, [motore_, percorso]() -> std::optional<bool> {
            try {
                if (motore_->sftp) return motore_->sftp->stat(percorso).e_cartella();
            } catch (...) {
            }
            return std::nullopt;
        });
        auto [voci, errore] = motore_->_elenco(percorso);
        const std::optional<bool> e_cartella = controllo.get();
        const bool verificata = e_cartella.has_value();
        if (verificata && !*e_cartella) return non_cartella();
        if (errore) {
            consegna(debole, richiesta, [mostrato, e = *errore](RemotoPane& p) {
                p.var_percorso->set(utf8_valido(p.percorso));
                p._on_libero(
                    t("Errore nel leggere {percorso}: {e}", {{"percorso", mostrato}, {"e", e}}),
                    "red");
            });
            return;
        }
        // find su un file riesce senza stampare nulla: un file che solo sudo vede
        // sembrerebbe una cartella vuota. Solo allora lo si chiede a stat, con sudo.
        if (voci.empty() && !verificata && motore_->sudo_disponibile()) {
            auto tipo = motore_->_esegui("stat -L -c %F -- " + q(percorso), true, 0,
                                         std::string("esiste?"));
            if (!tipo.errore && senza_spazi(tipo.uscita) != "directory") return non_cartella();
        }
        ordina(voci);
        consegna(debole, richiesta, [percorso, voci = std::move(voci)](RemotoPane& p) mutable {
            p._applica_navigazione(percorso, std::move(voci));
        });
    });
}

void RemotoPane::aggiorna(const std::optional<std::string>& messaggio_finale,
                          const std::string& colore_finale) {
    const std::string cartella = percorso;
    const std::string mostrato = utf8_valido(cartella);
    _on_occupato(t("Carico {percorso}…", {{"percorso", mostrato}}));
    auto motore_ = motore;
    _lavoro([motore_, cartella, mostrato, messaggio_finale, colore_finale](
                std::weak_ptr<RemotoPane> debole, unsigned long richiesta) {
        auto [voci, errore] = motore_->_elenco(cartella);
        if (errore) {
            consegna(debole, richiesta, [mostrato, e = *errore](RemotoPane& p) {
                p._on_libero(
                    t("Errore nel leggere {percorso}: {e}", {{"percorso", mostrato}, {"e", e}}),
                    "red");
            });
            return;
        }
        ordina(voci);
        consegna(debole, richiesta,
                 [voci = std::move(voci), messaggio_finale, colore_finale](RemotoPane& p) mutable {
                     p._popola_tree(std::move(voci), messaggio_finale, colore_finale);
                 });
    });
}

void RemotoPane::_applica_navigazione(const std::string& nuovo, std::vector<Voce> voci) {
    std::string p = nuovo;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    percorso = p.empty() ? "/" : p;
    _popola_tree(std::move(voci));
}

void RemotoPane::_popola_tree(std::vector<Voce> voci,
                              const std::optional<std::string>& messaggio_finale,
                              const std::string& colore_finale) {
    const size_t n = voci.size();
    const unsigned long richiesta = _richieste;
    std::weak_ptr<RemotoPane> debole = std::static_pointer_cast<RemotoPane>(shared_from_this());
    // Le voci arrivano già ordinate dal thread di lavoro.
    _mostra(std::move(voci), [debole, n, richiesta, messaggio_finale, colore_finale] {
        auto p = debole.lock();
        if (!p) return;
        if (messaggio_finale && !messaggio_finale->empty())
            p->_stato(*messaggio_finale, colore_finale);
        else
            p->_stato_conteggio(n);
        // Una cartella grande si riempie a fette: se intanto è stato chiesto altro,
        // il segnale di fine spetta a quella richiesta, ancora in corso.
        if (p->_richiesta_attuale(richiesta)) p->_on_libero(std::nullopt, "black");
    });
}

std::optional<std::vector<std::string>> RemotoPane::_percorsi_selezionati() {
    auto r = selezione_correnti();
    if (r.empty()) {
        tk::informa(t("Nessuna selezione"), t("Seleziona una o più voci nell'elenco."), frame);
        return std::nullopt;
    }
    return r;
}

std::vector<std::string> RemotoPane::_cartelle_selezionate() const {
    std::vector<std::string> r;
    for (const auto& v : voci_selezionate())
        if (v.e_cartella && !v.collegamento) r.push_back(v.nome_grezzo);
    return r;
}

}  // namespace ormeggio
