#pragma once
// Riempie un Treeview con molte righe a fette di pochi millesimi di secondo,
// così la finestra risponde anche mentre arrivano diecimila voci. Un nuovo
// riempimento dello stesso albero annulla quello in corso.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ormeggio {

struct RigaAlbero {
    std::string testo;                // UTF-8 valido
    std::vector<std::string> valori;  // nell'ordine delle colonne
    std::string tag;
};

class Riempitore {
  public:
    explicit Riempitore(std::string tree);
    ~Riempitore();
    Riempitore(const Riempitore&) = delete;
    Riempitore& operator=(const Riempitore&) = delete;

    // Toglie tutte le righe e inserisce `righe` nell'ordine dato; l'id di ogni
    // riga è la sua posizione in `righe` ("0", "1", …). `fatto` arriva sul thread
    // dell'interfaccia dopo l'ultima riga, e solo se nessun altro riempimento o
    // annulla() è venuto prima.
    void riempi(std::shared_ptr<const std::vector<RigaAlbero>> righe, std::function<void()> fatto);
    // Ferma il riempimento in corso (le righe già inserite restano).
    void annulla();
    bool in_corso() const;

  private:
    struct Stato;
    std::shared_ptr<Stato> _stato;
};

}  // namespace ormeggio
