#pragma once
// Il diario delle riscritture sul posto: un file locale esistente riceve il
// contenuto scaricato sul suo stesso inode, con una copia del vecchio accanto.
// Se il programma muore a metà, il file resta scritto a metà; la voce del diario
// dice dov'è la copia, e al prossimo avvio il vecchio contenuto torna al suo posto.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ormeggio {

std::string CARTELLA_DIARIO();

class VoceDiario {
  public:
    // Prima di fare la copia: un'interruzione da qui lascia solo una copia da togliere.
    VoceDiario(const std::string& file, const std::string& copia, dev_t dispositivo, ino_t inode);
    // La copia è intera e durevole: da qui un'interruzione si ripara dalla copia.
    void copia_pronta();
    // Riscrittura finita (o ripristinata) e copia tolta: la voce se ne va.
    ~VoceDiario();
    VoceDiario(const VoceDiario&) = delete;
    VoceDiario& operator=(const VoceDiario&) = delete;

  private:
    void _scrivi(const char* fase);
    std::string _percorso, _file, _copia;
    dev_t _dispositivo;
    ino_t _inode;
};

// I temporanei locali di un gruppo di file in arrivo: se il programma muore, il
// prossimo avvio li toglie.
class TemporaneiNelDiario {
  public:
    explicit TemporaneiNelDiario(const std::vector<std::string>& percorsi);
    ~TemporaneiNelDiario();
    TemporaneiNelDiario(const TemporaneiNelDiario&) = delete;
    TemporaneiNelDiario& operator=(const TemporaneiNelDiario&) = delete;

  private:
    std::string _percorso;
};

// Le voci lasciate da processi che non ci sono più: il contenuto vecchio torna
// nel file (stesso inode) e la copia se ne va. Un testo per ogni file toccato o
// lasciato com'è, per l'utente. Le voci di un processo vivo restano.
std::vector<std::string> ripara_riscritture_interrotte(
    const std::string& cartella = CARTELLA_DIARIO());
// Lo stesso, in silenzio, per le sole voci di questo file: prima di riscriverlo,
// perché una riparazione più tardi non rimetta il vecchio sopra il nuovo.
void ripara_riscritture_interrotte_di(dev_t dispositivo, ino_t inode);

// Solo per le prove: chiamato a riscrittura fatta, prima che diventi definitiva.
extern void (*durante_riscrittura_per_prove)();
// Per le prove: chiamata con i temporanei di uno scaricamento appena creati.
extern void (*dopo_temporanei_per_prove)(const std::vector<std::string>& temporanei);

}  // namespace ormeggio
