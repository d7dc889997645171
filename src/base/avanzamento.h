#pragma once
// Lo stato di un lavoro lungo (caricamento, scaricamento, analisi, eliminazione,
// permessi ricorsivi), condiviso fra il thread di lavoro e l'interfaccia: la
// richiesta di annullarlo e i contatori dell'avanzamento. Il lavoro scrive solo
// contatori atomici; l'interfaccia li legge al suo ritmo (al più dieci volte al
// secondo), così mostrare l'avanzamento non costa nulla a chi lavora. Nessun widget.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace ormeggio {

// Sollevata da chi lavora quando si accorge dell'annullamento: nessun file ne esce
// a metà, ma il resto del lavoro non parte.
struct Annullato : std::runtime_error {
    Annullato();
};

class Lavoro {
  public:
    void annulla() { _annullato.store(true); }
    bool annullato() const { return _annullato.load(std::memory_order_relaxed); }
    // Solleva Annullato se l'utente ha annullato.
    void controlla() const {
        if (annullato()) throw Annullato();
    }
    // Controlli comodi su un puntatore che può mancare (lavoro senza avanzamento).
    static bool annullato(const Lavoro* l) { return l && l->annullato(); }
    static void controlla(const Lavoro* l) {
        if (l) l->controlla();
    }

    std::atomic<uint64_t> file_totali{0}, file_fatti{0}, byte_totali{0}, byte_fatti{0};
    void aggiungi(uint64_t file, uint64_t byte = 0) {
        file_totali.fetch_add(file, std::memory_order_relaxed);
        byte_totali.fetch_add(byte, std::memory_order_relaxed);
    }
    void fatto(uint64_t file, uint64_t byte = 0) {
        file_fatti.fetch_add(file, std::memory_order_relaxed);
        byte_fatti.fetch_add(byte, std::memory_order_relaxed);
    }
    void byte(uint64_t n) { byte_fatti.fetch_add(n, std::memory_order_relaxed); }
    // Il file di cui si sta occupando; una fase ("Leggo i contenuti locali: …") per i
    // lavori che non contano file.
    void corrente(const std::string& percorso);
    std::string corrente() const;

  private:
    std::atomic<bool> _annullato{false};
    mutable std::mutex _mx;
    std::string _corrente;
};

// Ciò che l'interfaccia mostra di un lavoro, calcolato dai contatori a ogni lettura:
// conteggi, byte, velocità e (quando si è stabilizzata) il tempo che manca.
class Misura {
  public:
    using Orologio = std::chrono::steady_clock;
    explicit Misura(Orologio::time_point inizio = Orologio::now()) : _inizio(inizio) {}
    // "12/3000 file · 1,2/40,0 MB · 3,4 MB/s · mancano 11 s · percorso"
    std::string testo(const Lavoro& l, Orologio::time_point adesso = Orologio::now());
    // Secondi che mancano, se la stima è già stabile.
    std::optional<double> mancano() const { return _mancano; }

    static std::string byte_leggibili(uint64_t byte);
    static std::string durata(double secondi);

  private:
    Orologio::time_point _inizio;
    std::optional<double> _velocita;  // media mobile, unità al secondo
    std::optional<double> _mancano;
    double _ultimo_t = 0;
    double _ultima_quantita = 0;
};

}  // namespace ormeggio
