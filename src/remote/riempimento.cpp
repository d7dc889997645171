#include "remote/riempimento.h"

#include <chrono>

#include "remote/scorrimento.h"
#include "tk/tk.h"

namespace ormeggio {

namespace {
// Una fetta non tiene l'interfaccia più di così; il resto al giro successivo.
constexpr auto FETTA = std::chrono::milliseconds(25);
}  // namespace

struct Riempitore::Stato {
    std::string tree;
    unsigned long generazione = 0;
    bool in_corso = false;
};

Riempitore::Riempitore(std::string tree) : _stato(std::make_shared<Stato>()) {
    _stato->tree = std::move(tree);
}

Riempitore::~Riempitore() { annulla(); }

bool Riempitore::in_corso() const { return _stato->in_corso; }

void Riempitore::annulla() {
    ++_stato->generazione;
    _stato->in_corso = false;
}

namespace {

struct Lavoro {
    std::shared_ptr<const std::vector<RigaAlbero>> righe;
    std::function<void()> fatto;
    size_t prossima = 0;
};

}  // namespace

void Riempitore::riempi(std::shared_ptr<const std::vector<RigaAlbero>> righe,
                        std::function<void()> fatto) {
    // La prima fetta conta anche il tempo per togliere le righe vecchie: diecimila
    // righe si tolgono in una decina di millisecondi, e la prima fetta gira nello
    // stesso giro del ciclo.
    const auto fine_prima = std::chrono::steady_clock::now() + FETTA;
    annulla();
    const unsigned long generazione = _stato->generazione;
    _stato->in_corso = true;
    tk::chiama(_stato->tree, "delete", tk::Obj(tk::chiama_obj({_stato->tree, "children", ""})));
    scorrimento::righe_nuove(_stato->tree);

    auto lavoro = std::make_shared<Lavoro>();
    lavoro->righe = std::move(righe);
    lavoro->fatto = std::move(fatto);
    std::weak_ptr<Stato> debole = _stato;
    // Una fetta: righe finché dura il tempo, poi il resto con un altro giro del ciclo.
    auto passo = std::make_shared<std::function<void(std::chrono::steady_clock::time_point)>>();
    *passo = [debole, generazione, lavoro,
              passo_debole = std::weak_ptr(passo)](std::chrono::steady_clock::time_point fine) {
        auto stato = debole.lock();
        if (!stato || stato->generazione != generazione) return;
        if (!tk::esiste(stato->tree)) {
            stato->in_corso = false;
            return;
        }
        const bool prima = lavoro->prossima == 0;
        const auto& righe = *lavoro->righe;
        std::vector<tk::Obj> parole{tk::Obj(stato->tree), "insert", "", "end", "-id", "", "-text",
                                    "",  "-values", "", "-tags", ""};
        while (lavoro->prossima < righe.size()) {
            // Ogni tanto si guarda l'orologio: costa meno di una riga.
            for (int k = 0; k < 64 && lavoro->prossima < righe.size(); ++k) {
                const auto& r = righe[lavoro->prossima];
                parole[5] = tk::Obj(static_cast<unsigned long>(lavoro->prossima));
                parole[7] = tk::Obj(r.testo);
                parole[9] = tk::Obj(r.valori);
                parole[11] = tk::Obj(r.tag);
                tk::chiama_obj(parole);
                ++lavoro->prossima;
            }
            if (std::chrono::steady_clock::now() >= fine) break;
        }
        if (lavoro->prossima < righe.size()) {
            if (auto p = passo_debole.lock())
                tk::dopo(1, [p] { (*p)(std::chrono::steady_clock::now() + FETTA); });
            return;
        }
        if (prima) {
            stato->in_corso = false;
            if (lavoro->fatto) lavoro->fatto();
            return;
        }
        // Dopo più fette, fatto() (che misura le colonne di tutti gli alberi)
        // ha un giro suo: sommato all'ultima fetta terrebbe ferma la finestra.
        tk::dopo(1, [debole, generazione, lavoro] {
            auto stato = debole.lock();
            if (!stato || stato->generazione != generazione) return;
            stato->in_corso = false;
            if (lavoro->fatto && tk::esiste(stato->tree)) lavoro->fatto();
        });
    };
    // La prima fetta subito: una cartella piccola è pronta al ritorno, senza
    // un istante di elenco vuoto. Il passo resta vivo finché è in coda.
    (*passo)(fine_prima);
}

}  // namespace ormeggio
