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

// Il percorso senza collegamenti a cui porta una cartella raggiunta attraverso un
// collegamento (corrente -> rilasci/7), risolto una volta dall'agente: da lì in
// poi i lavori agiscono nella cartella vera, e cambiare il collegamento non li
// devia. (risolto, "corrente → rilasci/7"); assente se non serve o non si può.
std::optional<std::pair<std::string, std::string>> risolvi_cartella(Remoto& motore,
                                                                     const std::string& percorso) {
    auto e = motore.operazioni().risolvi(percorso);
    if (!e.riuscita() || e.voci.empty() || e.voci.back().passo != Passo::ok) return std::nullopt;
    std::string catena;
    for (const auto& v : e.voci) {
        if (v.passo != Passo::collegamento) continue;
        const size_t tab = v.testo.find('\t');
        if (tab == std::string::npos) continue;
        if (!catena.empty()) catena += ", ";
        catena += utf8_valido(v.testo.substr(0, tab)) + " → " + utf8_valido(v.testo.substr(tab + 1));
    }
    const std::string& risolto = e.voci.back().testo;
    if (catena.empty() || risolto.empty() || risolto.front() != '/') return std::nullopt;
    return std::make_pair(risolto, catena);
}

}  // namespace

// Vero se il percorso può passare per un collegamento: non è il genitore, né una
// cartella vera dell'elenco mostrato.
bool RemotoPane::_forse_collegamento(const std::string& destinazione) const {
    if (destinazione == genitore(percorso)) return false;
    for (const auto& v : voci())
        if (unisci(percorso, v.nome_grezzo) == destinazione) return v.collegamento;
    return true;
}

void RemotoPane::vai_a(const std::string& percorso) {
    if (percorso.empty()) {
        var_percorso->set(utf8_valido(this->percorso));
        return;
    }
    const std::string mostrato = utf8_valido(percorso);
    _on_occupato(t("Carico {percorso}…", {{"percorso", mostrato}}));
    auto motore_ = motore;
    const bool da_risolvere = _forse_collegamento(percorso);
    _lavoro([motore_, percorso, mostrato, da_risolvere](std::weak_ptr<RemotoPane> debole,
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
        // Il collegamento si risolve prima di chiedere chi è la cartella: l'identità
        // è quella della cartella vera in cui poi si lavora.
        auto risoluzione = std::async(std::launch::async, [motore_, percorso, da_risolvere] {
            auto risolto = da_risolvere ? risolvi_cartella(*motore_, percorso) : std::nullopt;
            auto id = motore_->identita_di(risolto ? risolto->first : percorso);
            return std::make_pair(risolto, id);
        });
        auto [voci, errore] = motore_->_elenco(percorso);
        const std::optional<bool> e_cartella = controllo.get();
        const auto risoluta = risoluzione.get();
        const auto risolto = risoluta.first;
        const auto identita = risoluta.second;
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
        consegna(debole, richiesta,
                 [percorso, risolto, id = identita, voci = std::move(voci)](RemotoPane& p) mutable {
                     p._applica_navigazione(risolto ? risolto->first : percorso, std::move(voci), id,
                                            risolto ? std::optional(risolto->second)
                                                    : std::nullopt);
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
        // La cartella stessa insieme al suo elenco: ciò che si mostra e chi è.
        auto identita = std::async(std::launch::async,
                                   [motore_, cartella] { return motore_->identita_di(cartella); });
        auto [voci, errore] = motore_->_elenco(cartella);
        auto id = identita.get();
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
                 [voci = std::move(voci), messaggio_finale, colore_finale, id](RemotoPane& p) mutable {
                     p._popola_tree(std::move(voci), messaggio_finale, colore_finale, id);
                 });
    });
}

void RemotoPane::_applica_navigazione(const std::string& nuovo, VociElencate voci,
                                      std::optional<Identita> identita,
                                      const std::optional<std::string>& collegamenti) {
    std::string p = nuovo;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    percorso = p.empty() ? "/" : p;
    if (collegamenti) var_percorso->set(utf8_valido(percorso));
    _popola_tree(std::move(voci),
                 collegamenti ? std::optional(t("Attraverso {collegamenti}: si lavora in {percorso}.",
                                                {{"collegamenti", *collegamenti},
                                                 {"percorso", utf8_valido(percorso)}}))
                              : std::nullopt,
                 "black", identita);
}

void RemotoPane::_popola_tree(VociElencate voci,
                              const std::optional<std::string>& messaggio_finale,
                              const std::string& colore_finale, std::optional<Identita> identita) {
    const size_t n = voci.size();
    identita_cartella = identita;
    _nomi_non_validi = voci.scartate;
    const unsigned long richiesta = _richieste;
    std::weak_ptr<RemotoPane> debole = std::static_pointer_cast<RemotoPane>(shared_from_this());
    // Le voci arrivano già ordinate dal thread di lavoro.
    _mostra(std::move(voci), [debole, n, richiesta, messaggio_finale, colore_finale] {
        auto p = debole.lock();
        if (!p) return;
        if (messaggio_finale && !messaggio_finale->empty())
            p->_stato(*messaggio_finale + p->_nota_nomi_non_validi(), colore_finale);
        else
            p->_stato_conteggio(n);
        // Una cartella grande si riempie a fette: se intanto è stato chiesto altro,
        // il segnale di fine spetta a quella richiesta, ancora in corso.
        if (p->_richiesta_attuale(richiesta)) p->_on_libero(std::nullopt, "black");
    });
}

std::optional<std::vector<VoceScelta>> RemotoPane::_voci_scelte() {
    std::vector<VoceScelta> r;
    for (const auto& v : voci_selezionate()) r.push_back({unisci(percorso, v.nome_grezzo), v.identita()});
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
