// "Analizza →" e "← Analizza": il confronto ricorsivo delle due cartelle su un
// thread, con l'avanzamento nella riga di stato, poi la finestra del confronto e
// il trasferimento dei file scelti fra le due cartelle confrontate.
#include "tk/tk.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "base/i18n.h"
#include "base/utf8.h"
#include "base/percorsi.h"
#include "browser/analisi.h"
#include "browser/browser_frame.h"
#include "browser/caricamento.h"
#include "browser/locale_pane.h"
#include "browser/scaricamento.h"
#include "browser/trasferimenti.h"
#include "compare/confronto_dialog.h"
#include "compare/esclusioni.h"
#include "remote/registro.h"
#include "remote/remoto_pane.h"
#include "sessions/esclusioni_sito.h"

namespace ormeggio {

void BrowserFrame::_avvia_analisi(bool verso_remoto) {
    auto lavoro = std::make_shared<Lavoro>();
    _segui_lavoro(lavoro, t("Analisi in corso…"), true);
    const std::string locale = pannello_locale->percorso;
    const std::string remoto = pannello_remoto->percorso;
    // Ai cammini vanno solo i modelli che escludono cartelle intere (".git/**"):
    // alberi che nessuno vuole leggere né confrontare. I file esclusi uno per uno
    // (*.log, .env) si confrontano e la finestra li mostra a parte, in grigio:
    // l'utente vede prima di caricare che cosa non partirà.
    // Nessun file escluso si apre, in nessuna direzione: le regole intere vanno
    // all'analisi, che non ne calcola le impronte.
    Modelli modelli, tutte = esclusioni_effettive();
    for (const auto& m : tutte)
        if (m.size() >= 3 && m.compare(m.size() - 3, 3, "/**") == 0) modelli.push_back(m);
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    auto motore = pannello_remoto->motore;
    std::thread([debole, motore, locale, remoto, modelli, tutte, verso_remoto, lavoro] {
        // Il messaggio va nel lavoro, che l'interfaccia legge al suo ritmo; un'analisi
        // annullata si ferma al prossimo passo.
        auto avanzamento = [lavoro](const std::string& m) {
            lavoro->corrente(m);
            lavoro->controlla();
        };
        try {
            auto [differenze, avvisi] =
                analizza_cartelle(*motore, locale, remoto, modelli, verso_remoto, avanzamento,
                                  tutte);
            tk::sul_thread_ui(debole, [debole, differenze = std::move(differenze),
                                       avvisi = std::move(avvisi), verso_remoto, locale,
                                       remoto, lavoro]() mutable {
                auto b = debole.lock();
                if (!b || lavoro->annullato() || b->_lavoro != lavoro) return;
                b->_lavoro_finito();
                b->_analisi_completata(std::move(differenze), std::move(avvisi), verso_remoto,
                                           locale, remoto);
            });
        } catch (const std::exception& e) {
            std::string testo = utf8_valido(e.what());
            tk::sul_thread_ui(debole, [debole, testo, lavoro] {
                auto b = debole.lock();
                if (!b || lavoro->annullato() || b->_lavoro != lavoro) return;
                b->_lavoro_finito();
                b->_operazione_finita(t("Errore nell'analisi: {e}", {{"e", testo}}), "red");
            });
        }
    }).detach();
}

void BrowserFrame::_analizza() { _avvia_analisi(true); }
void BrowserFrame::_analizza_remoto_locale() { _avvia_analisi(false); }

void BrowserFrame::_analisi_completata(std::vector<Differenza> differenze,
                                       std::vector<Avviso> avvisi, bool verso_remoto,
                                       const std::string& locale, const std::string& remoto) {
    if (differenze.empty() && avvisi.empty()) {
        _operazione_finita(t("Nessuna differenza: locale e remoto sono allineati."), "green");
        return;
    }
    // Le regole del sito confrontato, rilette adesso, in tutte e due le direzioni: un
    // .env o un *.log del server non si spunta per lo scaricamento.
    std::vector<Differenza> esclusi;
    {
        auto [da_trasferire, fuori] = dividi(std::move(differenze), esclusioni_attive(remoto));
        differenze = std::move(da_trasferire);
        esclusi = std::move(fuori);
    }
    if (differenze.empty() && !esclusi.empty()) {
        _operazione_finita(t("{n} file diversi, tutti esclusi dalle regole.",
                             {{"n", std::to_string(esclusi.size())}}),
                           "orange");
    } else if (differenze.empty()) {
        _operazione_finita(
            t("Nessuna differenza, ma {n} file non leggibili.", {{"n", std::to_string(avvisi.size())}}),
            "orange");
    } else {
        std::string testo = t("{n} file nuovi o modificati rispetto al remoto.",
                              {{"n", std::to_string(differenze.size())}});
        if (!avvisi.empty())
            testo += "  " + t("{n} non leggibili.", {{"n", std::to_string(avvisi.size())}});
        _operazione_finita(testo, avvisi.empty() ? "black" : "orange");
    }
    // Ciò che l'analisi ha visto sul server: il caricamento non sostituisce un file
    // cambiato da allora (una correzione fatta sul server nel frattempo).
    auto attesi = std::make_shared<std::map<std::string, Atteso>>();
    for (const auto& d : differenze)
        if (auto a = verso_remoto ? atteso_sul_server(d) : atteso_in_locale(d))
            attesi->emplace(d.percorso, *a);
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    auto on_carica = [debole, verso_remoto, attesi](const std::vector<std::string>& percorsi,
                                                    const std::string& base_locale,
                                                    const std::string& base_remota) {
        auto b = debole.lock();
        if (!b) return;
        if (verso_remoto)
            b->_carica_da_confronto(percorsi, base_locale, base_remota, attesi);
        else
            b->_scarica_da_confronto(percorsi, base_locale, base_remota, attesi);
    };
    FinestraConfronto::CallbackModelli on_modelli;
    if (verso_remoto)
        on_modelli = [debole](const Modelli& modelli) {
            if (auto b = debole.lock()) b->_rianalizza_con_esclusioni(modelli);
        };
    // "Mostra differenze": quali lati ci sono, come l'analisi li ha visti.
    auto lati = std::make_shared<std::map<std::string, std::pair<bool, bool>>>();
    for (const auto& d : differenze)
        lati->emplace(d.percorso, std::make_pair(d.dimensione_locale.has_value(),
                                                 d.dimensione_remota.has_value()));
    auto on_differenze = [debole, lati, locale, remoto](const std::string& relativo,
                                                        const std::string& genitore) {
        auto b = debole.lock();
        auto it = lati->find(relativo);
        if (!b || it == lati->end()) return;
        b->_mostra_differenze_file(unisci(locale, relativo), unisci(remoto, relativo),
                                   it->second.first, it->second.second, genitore);
    };
    ultimo_confronto = FinestraConfronto::crea(percorso, std::move(differenze), on_carica, locale, remoto,
                            verso_remoto, std::move(esclusi), std::move(avvisi),
                            verso_remoto ? esclusioni : Modelli{}, on_modelli, on_differenze);
}

void BrowserFrame::_rianalizza_con_esclusioni(const Modelli&) {
    _aggiorna_riga_esclusioni();
    _analizza();
}

void BrowserFrame::_carica_da_confronto(
    const std::vector<std::string>& percorsi_relativi, const std::string& base_locale,
    const std::string& base_remota,
    std::shared_ptr<const std::map<std::string, Atteso>> attesi) {
    const std::string n = std::to_string(percorsi_relativi.size());
    registro::intestazione("carico " + n + " file scelti nel confronto in " +
                           utf8_valido(base_remota));
    auto lavoro = std::make_shared<Lavoro>();
    _segui_lavoro(lavoro, t("Carico {n} file selezionati…", {{"n", n}}));
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    const bool conserva = _conserva_versioni();
    std::thread([debole, tr = trasferimenti, percorsi_relativi, base_locale, base_remota,
                 modelli = esclusioni, attesi, conserva, lavoro] {
        std::string versioni;
        auto esiti = caricamento::carica_relativi(*tr, percorsi_relativi, base_locale, base_remota,
                                                  modelli, attesi.get(),
                                                  conserva ? &versioni : nullptr, lavoro.get());
        tk::sul_thread_ui(debole, [debole, esiti = std::move(esiti), versioni] {
            if (auto b = debole.lock()) b->_upload_completato(esiti, versioni);
        });
    }).detach();
}

}  // namespace ormeggio

namespace ormeggio {

void BrowserFrame::_scarica_da_confronto(
    const std::vector<std::string>& percorsi_relativi, const std::string& base_locale,
    const std::string& base_remota,
    std::shared_ptr<const std::map<std::string, Atteso>> attesi) {
    auto lavoro = std::make_shared<Lavoro>();
    _segui_lavoro(lavoro, t("Scarico {n} file selezionati…",
                            {{"n", std::to_string(percorsi_relativi.size())}}));
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    std::thread([debole, tr = trasferimenti, percorsi_relativi, base_locale, base_remota, attesi,
                 lavoro] {
        Scaricamento scaricamento(*tr, lavoro.get());
        std::vector<std::string> errori;
        try {
            errori = scaricamento.scarica_relativi(percorsi_relativi, base_remota, base_locale,
                                                   attesi.get());
        } catch (const Annullato&) {
        }
        tk::sul_thread_ui(debole, [debole, errori = std::move(errori)] {
            if (auto b = debole.lock()) b->_download_completato(errori);
        });
    }).detach();
}

}  // namespace ormeggio
