// Secondary bootloader of the simulated card, loaded at 0x4C000 by the hardware
// autoloader. The card's batch intake writes each tile image from 0x4C010 on, so
// the header below stays intact and describes the loader to the card; the code
// after it only runs on a tile that received no image.

        .text
        .globl zel_boot_header
        .type zel_boot_header, @object
zel_boot_header:
        .word 0x324C425A        // "ZBL2"
        .word 1                 // header version
        .word 0x4C010           // image entry
        .word 992               // image bytes per transport frame
        .size zel_boot_header, . - zel_boot_header

        .globl zel_boot_entry
        .type zel_boot_entry, @function
zel_boot_entry:
        trap 0xB007             // no image was loaded into this tile
        .size zel_boot_entry, . - zel_boot_entry
